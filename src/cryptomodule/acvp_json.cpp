/*
 * Wraps cJSON so that building and reading test documents reports plain failure instead of leaving
 * half-checked results. The get and put calls return 0 or -1; a get lends a pointer into the
 * document, which goes on owning it, while a successful put hands the item to its container. The
 * file readers build on each other, from path to open file to text to parsed tree. Both the
 * version check and the start of an answer document read the version through one helper, so they
 * accept the same document shape. No state of its own is kept between calls.
 */
#include "cryptomodule/acvp_json.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {

// On failure *item keeps its old value, so callers must test the result, not the pointer.
static int lookup(cJSON **item, const cJSON *obj, const char *name) {
  if (!item || !obj || !name) return -1;
  cJSON *found = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!found) return -1;
  *item = found;
  return 0;
}

int get_object(cJSON **item, const cJSON *obj, const char *name) { return lookup(item, obj, name); }
// The type in this name and the next two is not checked: a number found under name also gives 0,
// so the caller must test the item's type before using its value.
int get_string_object(cJSON **item, const cJSON *obj, const char *name) {
  return lookup(item, obj, name);
}
int get_integer_object(cJSON **item, const cJSON *obj, const char *name) {
  return lookup(item, obj, name);
}
int get_boolean_object(cJSON **item, const cJSON *obj, const char *name) {
  return lookup(item, obj, name);
}

// An index at or past the end gives -1, because cJSON answers it with null.
int get_array_item(cJSON **item, const cJSON *array, int index) {
  if (!item || !array || index < 0) return -1;
  cJSON *found = cJSON_GetArrayItem(array, index);
  if (!found) return -1;
  *item = found;
  return 0;
}

// After 0 the item belongs to obj and is deleted with it; after -1 it is still the caller's to
// delete.
int put_object(const char *name, cJSON *item, cJSON *obj) {
  if (!name || !item || !obj) return -1;
  return cJSON_AddItemToObject(obj, name, item) ? 0 : -1;
}

int put_array_item(cJSON *item, cJSON *array) {
  if (!item || !array) return -1;
  return cJSON_AddItemToArray(array, item) ? 0 : -1;
}

// Adds the item and checks it landed: found by name in an object, one more element in an array.
static cJSON *add_checked(const char *name, cJSON *item, cJSON *container) {
  // Each branch takes the item over, either into the container or by deleting it, so a caller must
  // not delete it after a null result.
  if (cJSON_IsObject(container)) {
    if (!cJSON_AddItemToObject(container, name, item)) {
      cJSON_Delete(item);
      return nullptr;
    }
    // This finds the first member of that name, so name must be new in the object for the check to
    // look at the item just added.
    return cJSON_GetObjectItemCaseSensitive(container, name);
  }
  if (cJSON_IsArray(container)) {
    int before = cJSON_GetArraySize(container);
    if (!cJSON_AddItemToArray(container, item)) {
      cJSON_Delete(item);
      return nullptr;
    }
    // With 3 elements before, the size must now be 4 and the new item sits at index 3.
    if (cJSON_GetArraySize(container) != before + 1) return nullptr;
    return cJSON_GetArrayItem(container, before);
  }
  cJSON_Delete(item);
  return nullptr;
}

int put_string(const char *name, const char *text, cJSON *container) {
  if (!name || !text || !container) return -1;
  cJSON *item = cJSON_CreateString(text);
  if (!item) return -1;
  cJSON *stored = add_checked(name, item, container);
  if (!stored || !cJSON_IsString(stored) || strcmp(stored->valuestring, text) != 0) return -1;
  return 0;
}

int put_integer(const char *name, int32_t value, cJSON *container) {
  if (!name || !container) return -1;
  cJSON *item = cJSON_CreateNumber(value);
  if (!item) return -1;
  cJSON *stored = add_checked(name, item, container);
  if (!stored || !cJSON_IsNumber(stored) || stored->valueint != value) return -1;
  return 0;
}

// Any non-zero value is stored as true; only the presence of the item is checked, not its value.
int put_bool(const char *name, int value, cJSON *container) {
  if (!name || !container) return -1;
  cJSON *item = cJSON_CreateBool(value);
  if (!item) return -1;
  return add_checked(name, item, container) ? 0 : -1;
}

// The returned item still belongs to doc and is valid only as long as doc is.
static const cJSON *version_item(const cJSON *doc) {
  if (!cJSON_IsArray(doc) || cJSON_GetArraySize(doc) != 2) {
    printf("Expecting array of size 2 in top-level JSON. Check input format.\n");
    return nullptr;
  }
  const cJSON *head = cJSON_GetArrayItem(doc, 0);
  if (!cJSON_IsObject(head)) {
    printf("JSON not structured properly\n");
    return nullptr;
  }
  const cJSON *ver = cJSON_GetObjectItemCaseSensitive(head, "acvVersion");
  if (!cJSON_IsString(ver) || !ver->valuestring) {
    printf("Version identifier is missing\n");
    return nullptr;
  }
  return ver;
}

int verify_acvp_version(const cJSON *doc, const char *expected) {
  if (!doc || !expected) return -1;
  const cJSON *ver = version_item(doc);
  if (!ver) return -1;
  // Only the first three characters count: with "1.0" expected, "1.0" and "1.0.2" both give 1, and
  // "1.1" gives 0.
  return strncmp(ver->valuestring, expected, 3) == 0 ? 1 : 0;
}

// The result holds just the version object; the caller adds what follows and deletes the array.
cJSON *init_output(const cJSON *doc) {
  const cJSON *ver = doc ? version_item(doc) : nullptr;
  if (!ver) return nullptr;
  cJSON *out = cJSON_CreateArray();
  cJSON *head = cJSON_CreateObject();
  if (!out || !head) {
    // One of the two may be null here, which cJSON_Delete accepts.
    cJSON_Delete(out);
    cJSON_Delete(head);
    return nullptr;
  }
  if (put_string("acvVersion", ver->valuestring, head) != 0) {
    printf("Unable to add version string");
    cJSON_Delete(head);
    cJSON_Delete(out);
    return nullptr;
  }
  if (put_array_item(head, out) != 0) {
    printf("Unable to add version string to output structure");
    cJSON_Delete(head);
    cJSON_Delete(out);
    return nullptr;
  }
  return out;
}

// The size comes from seeking to the end, so f must be seekable; reading then starts at the
// beginning, wherever f stood.
char *read_fd_as_string(FILE *f, char **out) {
  if (!f || !out) return nullptr;
  if (fseek(f, 0, SEEK_END) != 0) return nullptr;
  long size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) return nullptr;
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
  if (!buf) return nullptr;
  size_t got = fread(buf, 1, static_cast<size_t>(size), f);
  // A text-mode read can give fewer bytes than size, so the terminator goes after the bytes really
  // read.
  buf[got] = '\0';
  *out = buf;
  return buf;
}

char *read_file_as_string(const char *path, char **out) {
  if (!path) return nullptr;
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  char *r = read_fd_as_string(f, out);
  fclose(f);
  return r;
}

cJSON *read_fd_as_json(FILE *f) {
  char *text = nullptr;
  if (!read_fd_as_string(f, &text)) {
    fprintf(stderr, "Unable to load JSON file to memory structure. %s\n", strerror(errno));
    return nullptr;
  }
  cJSON *doc = cJSON_Parse(text);
  if (!doc) {
    // The error pointer points into text, so it must be printed before text is freed.
    const char *at = cJSON_GetErrorPtr();
    fprintf(stderr, "JSON parsing error before: %.40s\n", at ? at : "");
  }
  free(text);
  return doc;
}

cJSON *read_file_as_json(const char *path) {
  if (!path) return nullptr;
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  cJSON *doc = read_fd_as_json(f);
  fclose(f);
  return doc;
}
}

// ACVP vector-set accessors over cJSON: lookups by exact member name, checked additions,
// the version check and the response skeleton.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>
#include <cstdio>

extern "C" {
int get_object(cJSON **item, const cJSON *obj, const char *name);
int get_string_object(cJSON **item, const cJSON *obj, const char *name);
int get_integer_object(cJSON **item, const cJSON *obj, const char *name);
int get_boolean_object(cJSON **item, const cJSON *obj, const char *name);
int get_array_item(cJSON **item, const cJSON *array, int index);
int put_object(const char *name, cJSON *item, cJSON *obj);
int put_array_item(cJSON *item, cJSON *array);
// The three calls from here on create the item themselves. The container may also be an array,
// where name is unused but must still not be null.
int put_string(const char *name, const char *text, cJSON *container);
int put_integer(const char *name, int32_t value, cJSON *container);
int put_bool(const char *name, int value, cJSON *container);
// Gives 1 for a match, 0 for a mismatch and -1 when no version can be read, so compare with 1.
int verify_acvp_version(const cJSON *doc, const char *expected);
cJSON *init_output(const cJSON *doc);

// Returns the pointer it stores in *out; the caller releases it with free().
char *read_fd_as_string(FILE *f, char **out);
char *read_file_as_string(const char *path, char **out);
cJSON *read_fd_as_json(FILE *f);
cJSON *read_file_as_json(const char *path);
}

// Readable names for IKE numbers in the engine's trace. Each function returns the name, or the
// number as text when it has none. Key material is never printed.
#pragma once

#include <cstdint>
#include <string>

#include "ike/core/ike_types.h"

std::string ike_name_ip_proto(uint32_t proto);
std::string ike_name_proto(uint32_t proto);
std::string ike_name_payload(uint32_t np);
std::string ike_name_exchange(uint32_t xtype);
std::string ike_name_notify(uint32_t type);
std::string ike_name_notify2(uint32_t type);
std::string ike_name_tfmid(uint32_t proto, uint32_t id);
std::string ike_name_p1_attr_type(uint32_t type);
std::string ike_name_p1_attr_value(uint32_t type, uint32_t value);
std::string ike_name_p2_attr_value(uint32_t type, uint32_t value);
std::string ike_name_cfgtype(uint32_t type);
std::string ike_name_cfgattr_type(uint32_t type);
// One configuration attribute with its value; secret attributes are masked.
std::string ike_format_cfgattr(uint16_t type, uint16_t len, const uint8_t *value);
std::string ike_format_ip(const vsk_ipaddr &addr);
// A whole attribute list, one attribute after another separated by spaces.
std::string ike_format_cfg_attrs(const uint8_t *attrs, uint32_t len);

// Trace printers.
void debug_print_st(int32_t status);
void debug_print_status(const char *path, int line, int32_t status);
void debug_printd(const char *label, const uint8_t *bytes, uint32_t count);
void debug_printk(const char *label, const uint8_t *key, uint32_t length);  // prints nothing
void debug_print_ike_cfg_attrs(const uint8_t *attrs, uint32_t len);

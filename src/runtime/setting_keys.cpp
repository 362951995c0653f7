#include "runtime/setting_keys.h"

std::string_view setting_store_name(setting_store_kind store) {
    switch (store) {
    case setting_store_kind::settings:
        return "settings";
    case setting_store_kind::statistics:
        return "statistics";
    }
    return "?";
}

std::string_view setting_type_name(setting_type type) {
    switch (type) {
    case setting_type::string:
        return "string";
    case setting_type::int32:
        return "int32";
    case setting_type::uint16:
        return "uint16";
    case setting_type::boolean:
        return "bool";
    case setting_type::base64:
        return "base64";
    }
    return "?";
}

std::string setting_default_text(const setting_key& key) {
    switch (key.type) {
    case setting_type::string:
    case setting_type::base64:
        return key.text.empty() ? std::string("empty") : "\"" + std::string(key.text) + "\"";
    case setting_type::boolean:
        return key.number != 0 ? "true" : "false";
    case setting_type::int32:
    case setting_type::uint16:
        return key.text.empty() ? std::to_string(key.number) : std::string(key.text);
    }
    return {};
}

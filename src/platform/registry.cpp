// What both systems' registries share: the hive names and the value-name rule.
#include "platform/registry.h"

namespace Halvo::Platform {

std::string_view RegistryHiveName(RegistryHive hive) {
    switch (hive) {
        case RegistryHive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
        case RegistryHive::kCurrentUser: return "HKEY_CURRENT_USER";
    }
    return "HKEY_LOCAL_MACHINE";
}

bool IsValidRegistryValueName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c == 0) return false;
    return true;
}

}  // namespace Halvo::Platform

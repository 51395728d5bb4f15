// What both systems' service managers share: the service-name rule.
#include "platform/services.h"

namespace Halvo::Platform {

bool IsValidServiceName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c == 0) return false;
    return true;
}

}  // namespace Halvo::Platform

// The wrappers in which documents embed other files: an OLE1 object (as RTF
// holds in "\objdata") and the "Package" native data that both OLE1 objects
// and OLE2 "\1Ole10Native" streams use to carry a file with its name.
#ifndef HALVO_DETECTION_CONTENT_OLE_NATIVE_H_
#define HALVO_DETECTION_CONTENT_OLE_NATIVE_H_

#include <optional>
#include <string>
#include <string_view>

namespace Halvo::Detection::Content {

struct Ole1Object {
    std::string className;
    std::string_view nativeData;  // a view into the bytes parsed
    bool nativeCut = false;       // the data size said more than there is
};

// An embedded OLE1 object, or nothing when `bytes` is not one.
std::optional<Ole1Object> ParseOle1Object(std::string_view bytes);

struct PackagedFile {
    std::string name;       // the file name the package gives, for users only
    std::string_view data;  // a view into the bytes parsed
    bool cut = false;       // the data size said more than there is
};

// "Package" native data (signature, label, source path, temporary path,
// data), or nothing when `native` is not such.
std::optional<PackagedFile> ParsePackage(std::string_view native);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_OLE_NATIVE_H_

// Glob patterns that choose the files of a folder scan.
#ifndef HALVO_DETECTION_PATH_GLOB_H_
#define HALVO_DETECTION_PATH_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Detection {

// A pattern matched against a path below a scanned folder, its parts joined
// by '/' ("bin/tool.exe"), in UTF-8. ASCII letters match either case, as
// Windows names do.
//   *    any run of characters within one part ("*.log")
//   ?    any one character within one part
//   **   a whole part: any number of parts, none included ("**/cache", "a/**")
//   /    at the end: the pattern names folders only ("build/")
// A pattern with no '/' other than a trailing one matches the last part at
// any depth ("*.so" as "**/*.so"); one starting with '/' is anchored at the
// scanned folder like any other pattern with a '/' in it. "\" is read as '/'.
class PathGlob {
public:
    explicit PathGlob(std::string_view pattern);

    // Whether `path` (as above, no leading or trailing '/') matches; `folder`
    // says whether it names a folder.
    bool Matches(std::string_view path, bool folder) const;

    bool FoldersOnly() const { return foldersOnly_; }

private:
    std::vector<std::string> parts_;
    bool foldersOnly_ = false;
};

// The include and exclude patterns of a folder scan. A folder that an
// exclude pattern matches is not entered; a file is taken when no exclude
// pattern matches it and, with include patterns, when one matches it or one
// of the folders it is in.
struct PathFilter {
    std::vector<PathGlob> include;
    std::vector<PathGlob> exclude;

    bool Empty() const { return include.empty() && exclude.empty(); }
    bool Excluded(std::string_view path, bool folder) const;
    bool Included(std::string_view path, bool folder) const;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_PATH_GLOB_H_

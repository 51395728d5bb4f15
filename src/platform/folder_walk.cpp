// The folder walk's state machine, over the system calls of
// folder_walk_system.h.
#include "platform/folder_walk.h"

#include <utility>
#include <vector>

#include "platform/folder_walk_system.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace {

using WalkSystem::FolderPtr;
using WalkSystem::Name;
using WalkSystem::Status;
using WalkSystem::Type;
using WalkSystem::Volume;

// A folder or entry that is gone, or no longer what was listed: passed over.
bool IsGone(const std::error_code& ec) {
    // A link that took a folder's place shows up as not_a_directory or
    // too_many_symbolic_link_levels, depending on the system, so both count as gone. Other errors,
    // such as a refused permission, become error entries.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

bool SameVolume(const Volume& a, const Volume& b) {
    // A mount of 0 means unknown and matches any mount on the same device: {5, 0} and {5, 9} are
    // the same volume, {5, 3} and {5, 9} are not.
    return a.device == b.device && (a.mount == 0 || b.mount == 0 || a.mount == b.mount);
}

bool IsDotName(const Name& name) {
    // True for "." and ".." alone: ".a" fails on its second character and "..." on its length, so
    // hidden files stay in the walk.
    return name.size() <= 2 && !name.empty() && name[0] == '.' && (name.size() == 1 || name[1] == '.');
}

// The folder `location` (a wide path) reached from the root of its drive
// without following a link below that root; with `leaf`, only up to the
// folder holding the last component, whose name goes to `*leaf`. `native`
// gets the path it resolved to.
FolderPtr OpenFromDriveRoot(std::u16string_view location, Name* leaf, std::filesystem::path& native,
                            std::error_code& ec) {
    const auto resolved = ToNative(location);
    if (!resolved) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    native = *resolved;
    const std::filesystem::path root = WalkSystem::DriveRoot(location, native);
    std::vector<Name> parts;
    // For a native path "/srv/data/x.exe" under the root "/" this gives "srv", "data", "x.exe". A
    // path equal to the root yields a lone ".", which is skipped and leaves `parts` empty.
    for (const auto& part : native.lexically_relative(root)) {
        const Name& name = part.native();
        if (name.empty() || name == Name(1, '.')) continue;
        if (name == Name(2, '.')) {  // ToNative never goes above the drive
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        parts.push_back(name);
    }
    if (leaf != nullptr) {
        // The location is the drive root itself, so there is no last component to split off and no
        // parent to open.
        if (parts.empty()) {
            ec = std::make_error_code(std::errc::is_a_directory);
            return {};
        }
        *leaf = std::move(parts.back());
        parts.pop_back();
    }
    // The drive's own folder may be a link (a drive pointed at a mounted
    // volume); below it nothing is followed.
    FolderPtr folder = WalkSystem::OpenFolder(root, ec);
    for (const Name& part : parts) {
        if (!folder) return {};
        // The parent stays open until the child has been opened relative to it; the assignment
        // then closes it. The default-made Status says that no listing came before, so there is no
        // earlier state to compare with.
        folder = WalkSystem::OpenChild(*folder, part, Status{}, ec);
    }
    return folder;
}

}  // namespace

std::string WalkErrorText(const WalkEntry& entry) {
    switch (entry.failure) {
        case WalkFailure::kCannotList: return "the folder cannot be listed: " + entry.error.message();
        case WalkFailure::kListingBrokeOff: return "the folder listing broke off: " + entry.error.message();
        case WalkFailure::kCannotExamine: return "cannot be examined: " + entry.error.message();
        case WalkFailure::kNone: break;
    }
    return {};
}

struct FolderWalk::Impl {
    // The levels form a stack from the walked folder down to the one being listed. Each holds its
    // folder open until its listing ends, so the number of open folders grows with the depth of
    // the tree.
    struct Level {
        FolderPtr folder;
        std::filesystem::path relative;
        std::size_t depth = 0;  // of its entries
    };
    Options options;
    std::vector<Level> levels;
    Volume volume;  // of the walked folder
    std::filesystem::path realFolder;

    // The entry Next returned last.
    bool hasCurrent = false;
    bool currentIsFolder = false;
    Name currentName;
    Status currentStatus;

    // A folder returned by Next, to be entered on the following call.
    bool descendPending = false;
    Name pendingName;
    Status pendingStatus;
    std::filesystem::path pendingRelative;
    std::size_t pendingDepth = 0;

    static WalkEntry Error(std::filesystem::path relative, std::size_t depth, WalkFailure failure,
                           std::error_code error) {
        WalkEntry entry;
        entry.relativePath = std::move(relative);
        entry.kind = WalkEntryKind::kError;
        entry.depth = depth;
        entry.failure = failure;
        entry.error = error;
        return entry;
    }

    // Enters the pending folder; an error entry when it cannot be listed.
    std::optional<WalkEntry> Descend() {
        // Cleared before anything can fail, so a folder that cannot be entered is tried once and
        // the next call goes on with its parent's listing.
        descendPending = false;
        std::error_code ec;
        // The top level is still the folder that listed the pending one, since no level is pushed
        // or popped between Next returning that entry and this call.
        FolderPtr child = WalkSystem::OpenChild(*levels.back().folder, pendingName, pendingStatus, ec);
        if (!child) {
            // A nullopt means either entered or passed over. Next need not tell them apart: it
            // reads on from whichever level is now on top.
            if (IsGone(ec)) return std::nullopt;
            return Error(std::move(pendingRelative), pendingDepth, WalkFailure::kCannotList, ec);
        }
        if (options.stayOnVolume) {
            // A mount placed there since the listing is passed over like one
            // that was there all along.
            Volume here;
            // Asked of the opened folder rather than of its name, so the answer holds for the very
            // folder that would be listed.
            if (const std::error_code volumeError = WalkSystem::VolumeOf(*child, here))
                return Error(std::move(pendingRelative), pendingDepth, WalkFailure::kCannotList, volumeError);
            if (!SameVolume(here, volume)) return std::nullopt;
        }
        levels.push_back({std::move(child), std::move(pendingRelative), pendingDepth + 1});
        return std::nullopt;
    }

    // The next entry of the walk, or nullopt at its end.
    std::optional<WalkEntry> Next() {
        // Reset first, so that after an error entry or the end of the walk RemoveCurrent refuses
        // instead of acting on an older entry.
        hasCurrent = false;
        if (descendPending)
            if (auto error = Descend()) return error;
        while (!levels.empty()) {
            Level& top = levels.back();
            std::error_code ec;
            std::optional<WalkSystem::RawEntry> raw = WalkSystem::NextRawEntry(*top.folder, ec);
            if (!raw) {
                // Copied before pop_back destroys the level that `top` refers to.
                std::filesystem::path relative = top.relative;
                // A level's depth is that of its entries, one more than the folder's own: a
                // subfolder returned at depth 0 has a level of depth 1, and its broken listing is
                // reported at 0. The walked folder stays at 0, as subtracting would wrap around.
                const std::size_t depth = top.depth == 0 ? 0 : top.depth - 1;
                levels.pop_back();
                if (ec) return Error(std::move(relative), depth, WalkFailure::kListingBrokeOff, ec);
                continue;
            }
            if (IsDotName(raw->name)) continue;
            std::filesystem::path relative = top.relative.empty() ? std::filesystem::path(raw->name)
                                                                  : top.relative / raw->name;
            // Asked here only when the listing tells the type, which spares excluded entries the
            // status look-up. An entry of unknown type is asked about after its status is read, so
            // the callback runs at most once per entry.
            if (options.exclude && raw->type != Type::kUnknown &&
                options.exclude(relative, raw->type == Type::kFolder))
                continue;

            Status status;
            if (raw->status) {
                status = *raw->status;
            } else if (options.readStatus || raw->type == Type::kUnknown ||
                       (raw->type == Type::kFolder && options.stayOnVolume)) {
                // Besides a caller who wants sizes and times, an unknown type needs this look-up,
                // and so does a folder when the walk stays on its volume, because the mount check
                // below uses the status.
                if (const std::error_code statError = WalkSystem::StatNoFollow(*top.folder, raw->name, status)) {
                    if (IsGone(statError)) continue;
                    return Error(std::move(relative), top.depth, WalkFailure::kCannotExamine, statError);
                }
                if (raw->type == Type::kUnknown && options.exclude &&
                    options.exclude(relative, status.type == Type::kFolder))
                    continue;
            } else {
                // Only the type is known here; size and time keep their defaults in the returned
                // entry.
                status.type = raw->type;
            }

            WalkEntry entry;
            entry.depth = top.depth;
            entry.size = status.size;
            entry.lastWrite = status.lastWrite;
            switch (status.type) {
                case Type::kFile: entry.kind = WalkEntryKind::kRegularFile; break;
                case Type::kFolder:
                    // Without a volume in the status the folder counts as kFolder for now; Descend
                    // compares the volumes once it is open.
                    entry.kind = options.stayOnVolume && status.volume && !SameVolume(*status.volume, volume)
                                     ? WalkEntryKind::kOther
                                     : WalkEntryKind::kFolder;
                    break;
                case Type::kLink: {
                    if (!status.mayLeadToFile) {
                        entry.kind = WalkEntryKind::kOther;
                        break;
                    }
                    // A dangling link holds nothing; a target whose kind is
                    // refused (a link loop, a folder that may not be
                    // entered) may hide a file.
                    std::error_code linkError;
                    const std::optional<bool> toFile = WalkSystem::LinkLeadsToFile(*top.folder, raw->name, linkError);
                    // A link loop is not let through here, unlike in IsGone: it is reported, while
                    // a missing target falls through to kOther.
                    if (!toFile && linkError != std::errc::no_such_file_or_directory &&
                        linkError != std::errc::not_a_directory)
                        return Error(std::move(relative), top.depth, WalkFailure::kCannotExamine, linkError);
                    entry.kind = toFile.value_or(false) ? WalkEntryKind::kLinkToFile : WalkEntryKind::kOther;
                    break;
                }
                case Type::kOther:
                case Type::kUnknown: entry.kind = WalkEntryKind::kOther; break;
            }
            entry.relativePath = std::move(relative);
            hasCurrent = true;
            // Taken from the status and not from entry.kind: a folder of another volume is
            // returned as kOther, yet RemoveCurrent must still refuse it as a folder.
            currentIsFolder = status.type == Type::kFolder;
            currentName = raw->name;
            currentStatus = status;
            if (entry.kind == WalkEntryKind::kFolder && options.subfolders) {
                // Entering waits for the following call, so the caller gets the folder before its
                // contents, and the top level remains the one that holds the current entry.
                descendPending = true;
                // The name may be moved out because currentName already has its copy; the path is
                // copied, as the entry still goes to the caller.
                pendingName = std::move(raw->name);
                pendingStatus = status;
                pendingRelative = entry.relativePath;
                pendingDepth = top.depth;
            }
            return entry;
        }
        return std::nullopt;
    }
};

FolderWalk::FolderWalk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWalk::FolderWalk(FolderWalk&&) noexcept = default;
FolderWalk& FolderWalk::operator=(FolderWalk&&) noexcept = default;
// The moves and the destructor are defined here, where Impl is complete, as unique_ptr needs for
// deleting it. A moved-from walk holds no Impl, so its other methods must not be called.
FolderWalk::~FolderWalk() = default;

std::optional<FolderWalk> FolderWalk::Open(const std::filesystem::path& folder, Options options,
                                           std::error_code& ec) {
    FolderPtr opened = WalkSystem::OpenFolder(folder, ec);
    if (!opened) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if ((ec = WalkSystem::VolumeOf(*opened, impl->volume))) return std::nullopt;
    impl->realFolder = WalkSystem::RealPathOf(*opened, folder);
    // Comes last because it gives the open folder away; the volume and real path are read from it
    // before. The empty relative path makes the first entries bare names, at depth 0.
    impl->levels.push_back({std::move(opened), {}, 0});
    ec.clear();
    return FolderWalk(std::move(impl));
}

std::optional<FolderWalk> FolderWalk::OpenFromDrive(std::u16string_view location, Options options,
                                                    std::error_code& ec) {
    std::filesystem::path native;
    // Without a leaf the last component is opened as a folder too. `native` receives the resolved
    // path, which RealPathOf needs below.
    FolderPtr opened = OpenFromDriveRoot(location, nullptr, native, ec);
    if (!opened) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if ((ec = WalkSystem::VolumeOf(*opened, impl->volume))) return std::nullopt;
    impl->realFolder = WalkSystem::RealPathOf(*opened, native);
    impl->levels.push_back({std::move(opened), {}, 0});
    ec.clear();
    return FolderWalk(std::move(impl));
}

const std::filesystem::path& FolderWalk::RealFolder() const { return impl_->realFolder; }

std::optional<WalkEntry> FolderWalk::Next() { return impl_->Next(); }

std::error_code FolderWalk::RemoveCurrent() {
    Impl& w = *impl_;
    if (!w.hasCurrent || w.levels.empty()) return std::make_error_code(std::errc::invalid_argument);
    if (w.currentIsFolder) return std::make_error_code(std::errc::is_a_directory);
    // The top level is the folder that listed the entry, and the status from the listing goes
    // along so that an entry replaced since then is not removed.
    if (const std::error_code ec = WalkSystem::RemoveChild(*w.levels.back().folder, w.currentName, w.currentStatus))
        return ec;
    // A second call for the same entry gives invalid_argument. After a failed removal the entry
    // stays current, so the caller may try again.
    w.hasCurrent = false;
    return {};
}

std::error_code RemoveFileNoFollow(std::u16string_view path) {
    Name leaf;
    std::filesystem::path native;
    std::error_code ec;
    const FolderPtr parent = OpenFromDriveRoot(path, &leaf, native, ec);
    if (!parent) return ec;
    Status status;
    // Reads the entry itself, which tells a folder from a link to one and gives RemoveChild the
    // status to check against, should the name change hands in between.
    if ((ec = WalkSystem::StatNoFollow(*parent, leaf, status))) return ec;
    if (status.type == Type::kFolder) return std::make_error_code(std::errc::is_a_directory);
    return WalkSystem::RemoveChild(*parent, leaf, status);
}

}  // namespace Halvo::Platform

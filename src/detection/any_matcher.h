// The matcher a loaded database scans with: the portable one, built in
// milliseconds, or (in builds with Hyperscan) the compiled one. Both give
// FindFirstLinear's answer; this type lets a database hold either and swap
// one for the other without its scans knowing which serves them.
#ifndef HALVO_DETECTION_ANY_MATCHER_H_
#define HALVO_DETECTION_ANY_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "detection/pattern_matcher.h"
#include "detection/portable_matcher.h"

namespace Halvo::Detection {

class AnyMatcher {
public:
    explicit AnyMatcher(std::unique_ptr<const PortableMatcher> portable) : portable_(std::move(portable)) {}
#if HALVO_HAVE_HYPERSCAN
    explicit AnyMatcher(std::unique_ptr<const LiteralMatcher> compiled) : compiled_(std::move(compiled)) {}
#endif

    // True when the compiled (Hyperscan) matcher serves.
    bool Compiled() const {
#if HALVO_HAVE_HYPERSCAN
        return compiled_ != nullptr;
#else
        return false;
#endif
    }
#if HALVO_HAVE_HYPERSCAN
    // The compiled matcher, or null when the portable one serves.
    const LiteralMatcher* CompiledMatcher() const { return compiled_.get(); }
#endif
    std::size_t LinearPatternCount() const {
#if HALVO_HAVE_HYPERSCAN
        if (compiled_) return compiled_->LinearPatternCount();
#endif
        return portable_->LinearPatternCount();
    }

    class Scan {
    public:
        void Feed(std::string_view piece) {
            std::visit([piece](auto& s) { s.Feed(piece); }, scan_);
        }
        bool Decided() const {
            return std::visit([](const auto& s) { return s.Decided(); }, scan_);
        }
        std::optional<std::uint32_t> Finish() {
            return std::visit([](auto& s) { return s.Finish(); }, scan_);
        }
        void Watch(std::uint32_t from) {
            std::visit([from](auto& s) { s.Watch(from); }, scan_);
        }
        const WatchedHits& Watched() const {
            return std::visit([](const auto& s) -> const WatchedHits& { return s.Watched(); }, scan_);
        }

    private:
        friend class AnyMatcher;
#if HALVO_HAVE_HYPERSCAN
        using Variant = std::variant<PortableMatcher::Scan, LiteralMatcher::Scan>;
#else
        using Variant = std::variant<PortableMatcher::Scan>;
#endif
        template <typename S>
        explicit Scan(S&& scan) : scan_(std::in_place_type<std::decay_t<S>>, std::move(scan)) {}
        Variant scan_;
    };

    Scan Begin() const {
#if HALVO_HAVE_HYPERSCAN
        if (compiled_) return Scan(compiled_->Begin());
#endif
        return Scan(portable_->Begin());
    }
    // Throws MatcherFailure as the matcher that serves does.
    std::optional<std::uint32_t> FindFirst(std::string_view content) const {
#if HALVO_HAVE_HYPERSCAN
        if (compiled_) return compiled_->FindFirst(content);
#endif
        return portable_->FindFirst(content);
    }

private:
    std::unique_ptr<const PortableMatcher> portable_;
#if HALVO_HAVE_HYPERSCAN
    std::unique_ptr<const LiteralMatcher> compiled_;
#endif
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_ANY_MATCHER_H_

// Line by line through text whose lines end in LF, CRLF or CR.
#ifndef HALVO_DETECTION_CONTENT_TEXT_LINES_H_
#define HALVO_DETECTION_CONTENT_TEXT_LINES_H_

#include <cstddef>
#include <string_view>

namespace Halvo::Detection::Content {

class TextLines {
public:
    explicit TextLines(std::string_view text, std::size_t from = 0) : text_(text), position_(from) {}

    // The next line without its end, or false at the end of the text.
    bool Next(std::string_view& line) {
        if (position_ >= text_.size()) return false;
        start_ = position_;
        const auto end = text_.find_first_of("\r\n", position_);
        if (end == std::string_view::npos) {
            line = text_.substr(position_);
            position_ = text_.size();
            return true;
        }
        line = text_.substr(position_, end - position_);
        position_ = end + 1;
        if (text_[end] == '\r' && position_ < text_.size() && text_[position_] == '\n') ++position_;
        return true;
    }
    // Where the line last returned began, and where the next one begins.
    std::size_t LineStart() const { return start_; }
    std::size_t Position() const { return position_; }

private:
    std::string_view text_;
    std::size_t position_;
    std::size_t start_ = 0;
};

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_TEXT_LINES_H_

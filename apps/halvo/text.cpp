#include "cli.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/paths.h"

namespace HalvoCli {

std::u16string ToUtf16(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    auto cont = [&](size_t k) {
        return i + k < utf8.size() && (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    };
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && cont(1)) {
            cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu), len = 2;
            if (cp < 0x80) cp = 0xFFFD;
        } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu), len = 3;
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) |
                 (utf8[i + 3] & 0x3Fu);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string ToUtf8(const halvo_char16_t* text) {
    std::string out;
    for (; *text != 0; ++text) {
        char32_t u = *text;
        if (u >= 0xD800 && u <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (u >> 18)));
            out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

std::string LogFileText() {
    try {
        if (const auto native = Halvo::Platform::ToNative(Halvo::Platform::CommonAppData() +
                                                          u"\\Halvo\\Logs\\halvo.log"))
            return native->string();
    } catch (const std::exception&) {
        // The machine's folders cannot be told; name the log as the engine does.
    }
    return "C:\\ProgramData\\Halvo\\Logs\\halvo.log";
}

bool StartEngine(Report* report) {
    InstallStarterDatabaseIfMissing();
    if (HalvoEngine_Initialize()) return true;
    const std::string log = LogFileText();
    std::error_code ec;
    // Without its log the engine cannot start, and cannot say why.
    const std::string reason =
        std::filesystem::exists(log, ec)
            ? "the engine could not start; the reason is in " + log
            : "the engine could not start: it cannot create its log " + log +
                  " (the engine keeps its files in C:\\ProgramData\\Halvo, which must be writable)";
    if (report != nullptr)
        report->Error("", reason);
    else
        std::cerr << "halvo: " << reason << "\n";
    return false;
}

}  // namespace HalvoCli

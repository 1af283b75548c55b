#include "sys/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

VARO_MESSAGE_HANDLER message_handler = nullptr;
void *message_context = nullptr;

// The whole text, however long a path it names.
std::string format_text(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[256];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (needed < 0) {
        va_end(again);
        return text;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(needed));
    } else {
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(needed));
    }
    va_end(again);
    return text;
}

} // namespace

void varo_set_message_handler(VARO_MESSAGE_HANDLER handler, void *context) {
    message_handler = handler;
    message_context = context;
}

void varo_message(VARO_MESSAGE_LEVEL level, const char *format, ...) {
    // A caller reads errno after the failing operation that printed this.
    const int saved = errno;
    va_list args;
    va_start(args, format);
    try {
        const std::string text = format_text(format, args);
        if (message_handler != nullptr) {
            message_handler(level, text.c_str(), message_context);
        } else {
            std::fputs(text.c_str(), stdout);
            // Some texts end without a line end: a line-buffered stdout would hold them back.
            std::fflush(stdout);
        }
    } catch (...) {
        // No memory for the text: the message is lost, the operation's result still tells.
    }
    va_end(args);
    errno = saved;
}

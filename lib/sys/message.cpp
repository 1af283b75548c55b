// The library's message sink: an application's handler, or standard output.
#include "sys/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <rondel/format.h>

namespace {

VARO_MESSAGE_HANDLER message_handler = nullptr;
void *message_context = nullptr;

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
        const std::string text = rondel::vformat(format, args);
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

// The library's one message sink: the few texts that library operations print
// go through here, to standard output unless the application set a handler.
#pragma once

#include <varo/lib.h>

/// Formats the text (printf style) and hands it to the application's handler,
/// or writes it to standard output and flushes it. The text goes out as given:
/// no line end is added. errno is the same after the call as before.
void varo_message(VARO_MESSAGE_LEVEL level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// The handler and its context; a null handler restores standard output.
void varo_set_message_handler(VARO_MESSAGE_HANDLER handler, void *context);

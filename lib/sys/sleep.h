// The library's millisecond sleep, for its waits between requests to the card.
#pragma once

/// Suspends the caller for ms milliseconds (usleep of ms * 1000).
int Sleep(unsigned int ms);

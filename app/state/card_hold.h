// The daemon's hold on the card: a kernel lock, not a line of text. rondel
// keeps a write lock (fcntl, the whole file) on the hold file in the state
// directory for its whole life; the kernel frees it when the process ends,
// however it ends. Whether the card is held, and by which process, is asked
// of that lock: a damaged or rewritten card-state record cannot cancel the
// hold, and a process id reused by another program cannot fake one. The
// record's owner line is information only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <rondel/unique_fd.h>

#include "card_state.h"

namespace rondel::state {

/// The hold file in dir.
std::string hold_path(const std::string &dir);

/// Who holds the card, as the lock says.
struct HoldQuery {
    std::optional<Owner> holder; ///< the process holding the lock (its name as /proc shows it); none when free
    std::string error;           ///< the lock could not be asked: why (the file named); "" otherwise
};
/// Asks the lock on the hold file in dir without taking it; a missing file
/// is a hold nobody has.
HoldQuery holder(const std::string &dir);

/// The hold taken by this process, kept until the object goes.
struct HoldAttempt {
    unique_fd fd;                ///< valid when this process holds the card now
    std::optional<Owner> holder; ///< another process holds it
    std::string error;           ///< the hold file could not be made or locked: why; "" otherwise
};
/// Takes the hold in dir (made 0755 when missing, the file 0644). Another
/// holder is named, never waited for.
HoldAttempt take_hold(const std::string &dir);

} // namespace rondel::state

// The public channel-file and favorites-file operations: each forwards to its
// internal operation and turns its result into 0 (success) or 1 (failure).
#include <varo/lib.h>

#include "file/channel_file.h"
#include "file/favorite_file.h"

namespace {

// Inverts the internal convention: 0 becomes 1 and anything else becomes 0, so callers must test
// these functions for 0, not for true.
int public_result(int internal) { return internal != 0 ? 0 : 1; }

} // namespace

int Varo_ChannelFileOpen(const char *path) { return public_result(ChannelFileOpen(path)); }

int Varo_ChannelFileCreate(const char *path) { return public_result(ChannelFileCreate(path)); }

int Varo_ChannelFileClose(void) { return public_result(ChannelFileClose()); }

// Takes no path or handle, so the file has to come from state held below this layer, set up before
// the call.
int Varo_ChannelFileRead(void) { return public_result(ChannelFileRead()); }

int Varo_ChannelFileWrite(void) { return public_result(ChannelFileWrite()); }

int Varo_FavoriteFileOpen(const char *path) { return public_result(FavoriteFileOpen(path)); }

int Varo_FavoriteFileCreate(const char *path) { return public_result(FavoriteFileCreate(path)); }

int Varo_FavoriteFileClose(void) { return public_result(FavoriteFileClose()); }

// Like the channel-file write, this has no argument to name its target; the path is given only to
// open or create.
int Varo_FavoriteWriteFile(void) { return public_result(WriteFavoriteChannel()); }

int Varo_FavoriteReadFile(void) { return public_result(ReadFavoriteChannel()); }

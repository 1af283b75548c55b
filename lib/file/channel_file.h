// The channel file: lnbdata and the whole channel database on disk.
// Results: Open 2 on success; the others 1 on success; 0 on failure.
#pragma once

#include <cstdio>

extern std::FILE *ChannelFile; // the open channel file, or null

/// Opens an existing file ("rb+") and checks its signature. Returns 2, or 0
/// after printing "Channel file open error 1!!" (cannot open) or
/// "Channel file open error 2 !!" (other signature; the file is closed again).
/// A channel file still open is closed first, as ChannelFileClose does.
int ChannelFileOpen(const char *path);
/// Creates or empties the file ("wb"), for writing only. Returns 1, or 0.
/// A channel file still open is closed first, as ChannelFileClose does.
int ChannelFileCreate(const char *path);
/// Writes signature, OpenFlag, lnbdata and the database from offset 0; never
/// shortens the file. Flushes the stream before it answers, so that 0 also
/// tells a write the system refused (a full disk); 0 too when no file is open.
int ChannelFileWrite();
/// Empties the database, then loads lnbdata and rebuilds the database from
/// the file. 0 when no file is open or anything is missing or refused; what
/// was added before stays.
int ChannelFileRead();
/// Clears the open-mode field and closes the file. 0 when none was open or
/// writing out or closing failed; the stream is released either way.
int ChannelFileClose();

// The favorites file: the favorites list on disk.
// Results: Open 2 on success; the others 1 on success; 0 on failure.
#pragma once

#include <cstdio>

extern std::FILE *FavoriteFile; // the open favorites file, or null

/// Opens an existing file ("rb+") and checks its signature. Returns 2, or 0.
/// A favorites file still open is closed first, as FavoriteFileClose does.
int FavoriteFileOpen(const char *path);
/// Creates or empties the file ("wb"), for writing only. Returns 1, or 0.
/// A favorites file still open is closed first, as FavoriteFileClose does.
int FavoriteFileCreate(const char *path);
/// Writes signature, count and every entry in list order from offset 0; never
/// shortens the file. Flushes the stream before it answers, so that 0 also
/// tells a write the system refused (a full disk); 0 too when no file is open
/// or an entry is missing.
int WriteFavoriteChannel();
/// Empties the favorites list, then rebuilds it from the file. 0 when no file
/// is open or anything is missing or refused; what was added before stays.
int ReadFavoriteChannel();
/// Closes the file. 0 when none was open or writing out or closing failed;
/// the stream is released either way.
int FavoriteFileClose();

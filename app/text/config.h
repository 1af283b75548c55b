// The reader of the daemon's configuration file Rondel.ini, which lies in the
// directory of the executable.
#pragma once

#include "settings.h"

/// Removes blanks and tabs (only those) at both ends of text, in place.
void RemoveSpaces(char *text);

/// Fills settings.program_path with the directory of start_path (argv[0]):
/// the part before its last slash. A start path without a slash (a name found
/// on the search path) gives the directory of the running executable
/// (/proc/self/exe), never the current directory. A start path, or executable
/// path, longer than max_start_path ends the daemon through Error.
void GetPaths(const char *start_path);

/// Reads program_path/Rondel.ini into settings. Any fault in the file ends
/// the daemon through Error with a message naming the file (and the line).
void LoadConfig();

/// The report's name of a DataPID mode: "Data Piping" (1) to "Sagem" (5),
/// "Unknown" for any other value.
const char *encapsulation_name(int mode);

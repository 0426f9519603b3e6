// The import of a user file or an update file onto the installed boot disk: checked,
// turned into this computer's table or applied to the installed one, and written where
// the loader reads it.
#pragma once

struct kvat_config;

// Imports config->user_file.  0 when the new table is on the disk; -10, -15, -16, -19,
// -20 or the failing step's result otherwise.  config->user_file and its removal mark are
// the same afterwards as before, whatever the outcome.
int kvat_updateUserFile(kvat_config* config);

// The emergency diskette: the loader's diskette MBR with the loader code length in bytes
// 2 and 3, then the code file from its third 512-byte block on, one block per sector, so
// that a machine whose hard-disk sector 0 is damaged can still start the loader.
#pragma once

struct kvat_config;

// Makes sure config->code_file names the loader code file: given, not needed (software
// edition) or chosen by the machine's USB host controller for the token edition.  0, or
// -1 with the reason on standard error.
int kvat_checkInstallSettingsKelvatraFile(kvat_config* config);

// Writes the emergency diskette to config->floppy_device: through the driver's raw sector
// write while the driver is active (the sectors land in plain whatever the diskette's
// mode), straight to the device node otherwise.  0 written; -1 on any refusal or failure.
int kvat_createEmergencyDisk(kvat_config* config);

// The layout of the device's SD card, as the SD backend makes it and as the host tools that make
// card images must make it too: an MBR with two partitions, both exFAT.
// - partition 1, volume 0: the backup volume, 256 MiB, mounted at /bkp, drive "0:" of the volume
//   library;
// - partition 2, volume 1: the rest of the card, the user volume, mounted at /ext, drive "1:".
#pragma once

#include <lib/fatvol/fatvol.h>

#include <stddef.h>
#include <stdint.h>

#define SD_LAYOUT_SECTOR_SIZE 512u
#define SD_LAYOUT_BACKUP_SECTORS 0x80000u // 256 MiB
#define SD_LAYOUT_VOLUMES 2u
#define SD_LAYOUT_FS_TYPE FM_EXFAT // what partitioning the card formats both volumes with
#define SD_LAYOUT_LABEL "Morvane SD" // the label that formatting one volume gives it

// Where volume `volume` (0 or 1) is mounted on the device.
static inline const char* sd_layout_mount_point(size_t volume) {
    return volume ? "/ext" : "/bkp";
}

// Its drive in the volume library ("0:", "1:") and the drive's root ("0:/", "1:/").
static inline const char* sd_layout_drive(size_t volume) {
    return volume ? "1:" : "0:";
}

static inline const char* sd_layout_root(size_t volume) {
    return volume ? "1:/" : "0:/";
}

// The partition table for a card of `sectors` sectors, in the form partitioning takes it. False
// when the card does not hold more than the backup partition.
static inline bool sd_layout_partition_table(LBA_t sectors, DWORD table[4]) {
    if(sectors <= SD_LAYOUT_BACKUP_SECTORS) return false;
    table[0] = SD_LAYOUT_BACKUP_SECTORS;
    table[1] = sectors - SD_LAYOUT_BACKUP_SECTORS;
    table[2] = 0;
    table[3] = 0;
    return true;
}

// Update packages: the package directory (update.json, the DfuSe file, the co-processor images,
// the resource tar with its Manifest, the stage file) and its check through the firmware parsers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PackFirmwareInput {
    std::string path;
    uint32_t address = 0;
};

struct PackBuildOptions {
    std::string out;
    std::vector<PackFirmwareInput> firmware;
    std::string dfu;
    std::string radio;
    std::string app;
    std::string resources;
    std::string stage;
    std::string name;
    uint8_t target = 22;
    uint64_t timestamp = 0; // the resource manifest's T line and the tar entries' time
};

// Package file names inside the package directory.
extern const char* const kPackManifestName; // update.json
extern const char* const kPackDfuName;
extern const char* const kPackRadioName;
extern const char* const kPackAppName;
extern const char* const kPackResourcesName;
extern const char* const kPackStageName;

// Builds the package into options.out (through a temporary directory renamed at the end).
bool pack_build(const PackBuildOptions& options, std::string& error);

// Checks a package directory with the firmware's own parsers: manifest, stage CRC, target,
// DfuSe file, resource archive with its Manifest.
bool pack_verify(const std::string& dir, uint8_t target, std::string& error);

// A small complete package from data generated with `seed`.
bool pack_demo(const std::string& out, uint32_t seed, std::string& error);

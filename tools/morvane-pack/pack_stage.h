// Staging a package onto a card image: the package files under /ext, the pointer file and the
// session file.
#pragma once

#include <string>

struct PackStageOptions {
    std::string image;
    std::string package;
    std::string at = "/ext/update"; // where the package goes on the card
    std::string only; // comma-separated parts to select: firmware, radio, app, resources
    bool only_given = false;
};

// The session file's text for a selection ("" selects every part); false for an unknown part.
bool pack_stage_session_json(const std::string& only, bool only_given, std::string& json, std::string& error);

bool pack_stage(const PackStageOptions& options, std::string& error);

#pragma once

#include <sstream>
#include <string>

// Commands that steer running transfers and talk to users (see controls.cpp).
// Runs one of them and prints its result through say; false when the
// command is not one of them.
bool RunControlCommand(const std::string& command, std::istringstream& args, const std::string& myGuidHex,
                       void (*say)(const std::string&));

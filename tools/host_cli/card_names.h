// Names the card can store as given and tell apart. The card's volumes keep names up to 255
// characters, compare them without regard to letter case, drop dots and spaces at the end of a
// name and refuse a few characters; a resource Manifest holds one name per line. A name that
// breaks one of these rules would be changed or merged with another one on the card, and the
// file's data lost without a word, so the tools refuse it before they write anything.
#pragma once

#include <string>
#include <vector>

// Checks '/'-separated relative paths (each folder listed before what it holds, or not at all)
// and returns one line per problem, every problem found: "'a/Foo.txt' and 'a/foo.txt' differ
// only in letter case". Empty when every name can be stored.
std::vector<std::string> card_names_problems(const std::vector<std::string>& paths);

// "names the card cannot store as given: P1; P2; ..." on one line.
std::string card_names_message(const std::vector<std::string>& problems);

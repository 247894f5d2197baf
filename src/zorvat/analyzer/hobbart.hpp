// The session listing command: the recorded sessions of a recordings database
// with their ids, names, call counts and creation times, as a table or as JSON.
#pragma once

#include <ostream>
#include <string>

namespace zorvat::hobbart {

// Reads the listing (the database is opened as given and closed before
// anything is printed) and prints it; returns the exit status (0).
int run(const std::string& db_path, bool as_json, std::ostream& out);

}  // namespace zorvat::hobbart

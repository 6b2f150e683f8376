// The data directory on disk: created, or brought up to date, readable by its owner only.
#pragma once

#include <string>

namespace store {

// Makes `data_dir` and `thumbs_dir` (its "thumbs" folder) owner-only and creates the database
// file at `db_path` owner-only when it does not exist yet, so that SQLite gives its
// write-ahead-log and shared-memory files the same mode. Folders and files left open to other
// accounts by earlier versions are tightened. Creation failures throw; a mode that cannot be
// tightened (a file system without modes, a folder of another account) is left as it is.
void prepare_data_dir(const std::string& data_dir, const std::string& thumbs_dir, const std::string& db_path);

}  // namespace store

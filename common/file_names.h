#pragma once
// The fixed file names of the launcher: what the update host serves, what the game folder holds and
// what the self-update hand-over speaks. Every build keeps them, whatever system it runs on.
inline constexpr const char* launcher_file = "ravenmoor.launcher.exe";
inline constexpr const char* launcher_update_file = "ravenmoor.launcher_2.exe";
inline constexpr const char* manifest_file_name = "Patch.txt";
inline constexpr const char* settings_file_name = "launcher.cfg";
inline constexpr const char* connection_log_file = "last_conn.log";
// The highest signed version this game folder has accepted (a signed build only).
inline constexpr const char* signed_version_file = "launcher.signed";
// The launcher's record of the hashes of the game files it has read.
inline constexpr const char* hash_cache_file = "launcher.hashes";
// The renames of a signed update that must all happen, while they happen: a start that finds it
// finishes them.
inline constexpr const char* pending_renames_file = "launcher.renames";
// The signed statement of a version is served beside Patch.txt as "Patch.<version>.sig".
inline constexpr const char* statement_prefix = "Patch.";
inline constexpr const char* statement_suffix = ".sig";

// The product's names and version, one home for each spelling. Texts shown to users name the
// product as Name; files, folders and system objects use the spelling of their kind.
//
//   Name            "Vorna Zever"   what users read: titles, menus, letters, the tray
//   Program         "VornaBoost"    the program's file and the folder it is installed in
//   Slug            "vorna-zever"   menu entry, icons, the install and data folders
//   Service         "vornaboost"    systemd unit, group, runtime folder
//   OldName/OldProgram/OldSlug     the first release's names ("Vorna Booster"), whose files an
//                                   install or uninstall still finds and removes
//   SettingsFolder  "VornaBooster"  the settings folder, kept from the first release
//   Version         the project's version (CMake's project(VERSION))
#pragma once

#include "internal/core/version.h"

namespace vb::product {

inline constexpr const char* Name = "Vorna Zever";
inline constexpr const char* Program = "VornaBoost";
inline constexpr const char* Slug = "vorna-zever";
inline constexpr const char* Service = "vornaboost";
inline constexpr const char* OldName = "Vorna Booster";
inline constexpr const char* OldProgram = "VornaBooster";
inline constexpr const char* OldSlug = "vorna-booster";
inline constexpr const char* SettingsFolder = "VornaBooster";
inline constexpr const char* Version = VB_PRODUCT_VERSION;

}  // namespace vb::product

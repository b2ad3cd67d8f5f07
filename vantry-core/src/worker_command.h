#pragma once
// Messages on the worker's command channel.

#include <filesystem>
#include <string>
#include <vector>

namespace vantry_core {

struct WorkerCommand {
  // PairsChecked: the start-up pair check is over; it only wakes the loop,
  // for a regroup that waited for it.
  enum class Kind { Rescan, ScanFolder, FoldersChanged, PathsChanged, Processed, PairsChecked, Stop };
  Kind kind;
  std::string folder_id;                     // ScanFolder
  std::vector<std::filesystem::path> paths;  // PathsChanged

  static WorkerCommand rescan() { return {Kind::Rescan, {}, {}}; }
  static WorkerCommand scan_folder(std::string id) { return {Kind::ScanFolder, std::move(id), {}}; }
  static WorkerCommand folders_changed() { return {Kind::FoldersChanged, {}, {}}; }
  static WorkerCommand paths_changed(std::vector<std::filesystem::path> p) {
    return {Kind::PathsChanged, {}, std::move(p)};
  }
  static WorkerCommand processed() { return {Kind::Processed, {}, {}}; }
  static WorkerCommand pairs_checked() { return {Kind::PairsChecked, {}, {}}; }
  static WorkerCommand stop() { return {Kind::Stop, {}, {}}; }
};

}  // namespace vantry_core

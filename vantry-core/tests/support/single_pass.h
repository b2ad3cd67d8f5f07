#pragma once
// The one FFmpeg run that makes all three outputs at once: one decode split
// three ways (listening copy, loudness meter, analysis samples on standard
// output). Processing runs the encode and the measuring apart; this is the
// reference their stored outputs are checked and timed against.

#include <filesystem>
#include <string>
#include <vector>

#include "media.h"

namespace vantry_test {

inline std::vector<std::string> single_pass_args(const std::filesystem::path& input,
                                                 const std::filesystem::path& copy, const std::string& encoder) {
  std::vector<std::string> args{
      "-nostdin", "-hide_banner", "-nostats", "-v", "info", "-y", "-i", input.string(), "-filter_complex",
      "[0:a:0]asplit=3[enc][meas][pcm];[meas]aresample=44100,ebur128=peak=true:framelog=verbose[m]", "-map",
      "[enc]"};
  for (std::string& a : vantry_core::encode_args(encoder, "256k", copy)) args.push_back(std::move(a));
  for (const char* a : {"-map", "[m]", "-f", "null", "-", "-map", "[pcm]", "-ac", "1", "-ar", "22050", "-f", "f32le",
                        "pipe:1"})
    args.emplace_back(a);
  return args;
}

}  // namespace vantry_test

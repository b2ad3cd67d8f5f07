/*
 * Hands the arguments and the embedded front-end files to quillmate::run.
 */
#include "quillmate_lib/run.h"

std::span<const quillmate::EmbeddedAsset> quillmate_embedded_assets();

int main(int argc, char** argv) { return quillmate::run(argc, argv, quillmate_embedded_assets()); }

/*
 * Passes the command line and the embedded assets to run_test_program and returns its status.
 */
#include "quillmate_testing/test_program.h"

std::span<const quillmate::EmbeddedAsset> quillmate_embedded_assets();

int main(int argc, char** argv) { return quillmate::run_test_program(argc, argv, quillmate_embedded_assets()); }

// The session, the results and the test helpers of loader_session.h under
// the names both emulator harnesses give them: each harness namespace
// (qemutest, bochstest) takes them in with `using namespace loadernames;`.
#pragma once

#include "qemu/loader_session.h"

namespace loadernames {

using loadertest::AtaCommand;
using loadertest::ChangedSectors;
using loadertest::DdSectors;
using loadertest::Geometry;
using loadertest::kPrimaryMaster;
using loadertest::kPrimarySlave;
using loadertest::kSecondaryMaster;
using loadertest::kSecondarySlave;
using loadertest::PatternImage;
using loadertest::Position;
using loadertest::ReadFile;
using loadertest::RunResult;
using loadertest::SectorHash;
using loadertest::Shell;
using loadertest::WriteFile;
using loadertest::WriteSectors;

}  // namespace loadernames

/*
 * Constructor and destruction do nothing here; m_inApartment just stays false.
 */
#include "runner/native_process.h"

namespace runner {

NativeProcess::NativeProcess() = default;

NativeProcess::~NativeProcess() = default;

} // namespace runner

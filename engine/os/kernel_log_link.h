#pragma once
// Hands the kernels the OS layer's log sink (zeltodsp_log) and level gate
// (GetLogPriorityLevel). Runs at start-up; callable again, for instance after a
// test installed a hook of its own.
namespace trisk {
void install_kernel_log_hook();
}  // namespace trisk

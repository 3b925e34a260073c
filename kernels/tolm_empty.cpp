// The entries of the matrix-unit kernel set that compute nothing: each returns
// -1 at once and leaves the output untouched.
#include "tolm_kernels.h"

// Parameter types of the six-argument entries, left unnamed because no body reads them, so null
// pointers do no harm here and the tolm_params block need not be filled. Types and their order are
// part of a C++ function's signature, so a change to this list changes the signature of every
// entry in the file.
#define EMPTY6 const CroutonBatchDesc*, const CroutonBatchDesc*, const void*, const void*, const tolm_params*, \
               const uint32_t*
// Appends a const void* for the three entries whose names end in _lp_stride1.
#define EMPTY7 EMPTY6, const void*

int tolm_v73_convhbh1x1_stride1(EMPTY6) { return -1; }
int tolm_v85_convhbh1x1_stride1(EMPTY6) { return -1; }
int tolm_v85_convhbh1x1_lp_stride1(EMPTY7) { return -1; }
int tolm_v85_convhbh1x1_stride1_unaligned(EMPTY6) { return -1; }
int tolm_v85_convhbh1x1deep_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1_lp_stride1(EMPTY7) { return -1; }
int tolm_v85_convhnh1x1deep_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1deep_lp_stride1(EMPTY7) { return -1; }
int tolm_v85_convhnh1x1_stride1_lpbq_bs32(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1_stride1_lpbq_bs64(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1_stride1_lpbq_bs128(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1deep_stride1_lpbq_bs32(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1deep_stride1_lpbq_bs64(EMPTY6) { return -1; }
int tolm_v85_convhnh1x1deep_stride1_lpbq_bs128(EMPTY6) { return -1; }
int tolm_v85_convhnh_5x5_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh_NxN_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh_NxN_stride1_unaligned(EMPTY6) { return -1; }
int tolm_v85_convhnh_stride1(EMPTY6) { return -1; }
int tolm_v85_convhnh_stride1_aligned(EMPTY6) { return -1; }
int tolm_v85_convhnh_stride2(EMPTY6) { return -1; }
int tolm_v85_convhnh1xN_stride2(EMPTY6) { return -1; }
int tolm_v85_convhnhNx1_stride2(EMPTY6) { return -1; }
// The seventh argument is a uint32_t pointer, so it is written out after EMPTY6 instead of using
// EMPTY7, whose last type is const void*.
int tolm_v73_convhbh_dilate_stride1(EMPTY6, const uint32_t*) { return -1; }
int tolm_v73_convhbh_stride1_aligned(EMPTY6) { return -1; }
int tolm_v73_convhbh_stride2(EMPTY6) { return -1; }

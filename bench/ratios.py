#!/usr/bin/env python3
"""Runs the benches that carry their own anchors and prints one table of ratios.

    bench/ratios.py [build dir] [--min-time SECONDS]

Each case runs three times and the median counts; the runs of all cases of one
binary are interleaved in random order, so that a change in the host's speed
meets a case and its anchor alike. Each row is a measured figure beside its anchor from the same run of the same
binary: a run of n trivial ops beside a loop of n indirect calls, a load beside
a memcpy of the serialized graph, each memory mover beside memcpy/memset of the
same bytes, and each hand-off beside a condition-variable queue or a std::mutex
semaphore. "speed" is anchor time / measured time (or measured rate / anchor
rate): 1.0 is as fast as the anchor. Goals are checked where the engine sets one.
"""
import json
import os
import re
import subprocess
import sys


REPETITIONS = 3


def run(binary, min_time, bench_filter=None):
    """The median of each case over REPETITIONS runs, by case name."""
    cmd = [binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
           f"--benchmark_repetitions={REPETITIONS}", "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true"]
    if bench_filter:
        cmd.append(f"--benchmark_filter={bench_filter}")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def main():
    args = sys.argv[1:]
    min_time = "0.1"
    if "--min-time" in args:
        i = args.index("--min-time")
        min_time = args[i + 1]
        del args[i : i + 2]
    build = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    bench = os.path.join(build, "bench")
    rows = []  # (group, case, figure, anchor figure, speed, goal text, met)

    def row(group, case, figure, anchor, speed, goal="", met=None):
        rows.append((group, case, figure, anchor, speed, goal, met))

    g = run(os.path.join(bench, "graph_cost_bench"), min_time)
    for n in (1, 100, 10000):
        anchor = ns(g[f"BM_IndirectCalls/{n}"]) / n
        for traced in (1, 0):
            b = g[f"BM_RunNops/ops:{n}/profiled:{traced}/real_time"]
            per_op = ns(b) / n
            goal, met = "", None
            if n == 10000:
                goal, met = "<= 20 ns/op", per_op <= 20
            row("run", f"{n} ops, tracing {'on' if traced else 'off'}", f"{per_op:.1f} ns/op",
                f"{anchor:.2f} ns/call", anchor / per_op, goal, met)
    if "BM_IndirectCallsTwoReadings/10000" in g:
        # A traced op takes two counter readings: the calls with only those.
        floor = ns(g["BM_IndirectCallsTwoReadings/10000"]) / 10000
        per_op = ns(g["BM_RunNops/ops:10000/profiled:1/real_time"]) / 10000
        row("run", "10000 ops, tracing on, vs calls between two counter readings", f"{per_op:.1f} ns/op",
            f"{floor:.2f} ns/call", floor / per_op)
    one = ns(g["BM_RunNops/ops:1/profiled:0/real_time"]) / 1e3
    one_t = ns(g["BM_RunNops/ops:1/profiled:1/real_time"]) / 1e3
    row("run", "fixed cost, 1 op, tracing off", f"{one:.2f} us", "", None, "< 2 us", one < 2)
    row("run", "fixed cost, 1 op, tracing on", f"{one_t:.2f} us", "", None, "< 5 us", one_t < 5)
    if "BM_UserTimerRead" in g and "BM_StdMutex" in g:
        clk, mtx = ns(g["BM_UserTimerRead"]), ns(g["BM_StdMutex"])
        row("run", "user-timer read (about 12 a run)", f"{clk:.1f} ns", f"std::mutex {mtx:.1f} ns", mtx / clk)
    load_sizes = (10, 1000, 100000, 300000)
    for n in load_sizes:
        b, a = g[f"BM_LoadNops/{n}/real_time"], g[f"BM_LoadMemcpy/{n}"]
        rate, arate = b["bytes_per_second"] / 1e9, a["bytes_per_second"] / 1e9
        goal, met = ("", None) if n != 100000 else (">= 1 GB/s", rate >= 1.0)
        row("load", f"{n} ops ({int(b['graph_bytes'])} bytes)", f"{rate:.3f} GB/s, {ns(b) / 1e3:.0f} us",
            f"{arate:.1f} GB/s", rate / arate, goal, met)
    if "BM_LoadNopsMixed/100000/real_time" in g:
        b, a = g["BM_LoadNopsMixed/100000/real_time"], g["BM_LoadMemcpy/100000"]
        rate, arate = b["bytes_per_second"] / 1e9, a["bytes_per_second"] / 1e9
        row("load", f"100000 ops, no two records in a row alike ({int(b['graph_bytes'])} bytes)",
            f"{rate:.3f} GB/s, {ns(b) / 1e3:.0f} us", f"{arate:.1f} GB/s", rate / arate)
    if "BM_LoadAdds/100000/real_time" in g:
        b, a = g["BM_LoadAdds/100000/real_time"], g["BM_LoadAddsMemcpy/100000"]
        rate, arate = b["bytes_per_second"] / 1e9, a["bytes_per_second"] / 1e9
        row("load", f"100000 quantized adds, each its own tensor ({int(b['graph_bytes'])} bytes)",
            f"{rate:.3f} GB/s, {ns(b) / 1e5:.0f} ns/op", f"{arate:.1f} GB/s", rate / arate, ">= 1 GB/s", rate >= 1.0)
    # No worse than linear: the cost of each op beyond the 10-op load's (its
    # fixed cost) at 300,000 ops, beside the same at 1,000 ops; 10% for noise.
    fixed = ns(g["BM_LoadNops/10/real_time"])
    per_op = {n: (ns(g[f"BM_LoadNops/{n}/real_time"]) - fixed) / (n - 10) for n in load_sizes[1:]}
    growth = per_op[300000] / per_op[1000]
    row("load", "ns/op beyond the fixed cost, 1k/100k/300k",
        " / ".join(f"{per_op[n]:.0f}" for n in load_sizes[1:]), "", None, "300,000 <= 1.1x 1,000", growth <= 1.1)
    if "faults_thread" in g["BM_LoadNops/100000/real_time"]:
        row("load", "minor page faults per load, 1k/100k/300k (loading thread / process)",
            " / ".join(f"{g[f'BM_LoadNops/{n}/real_time']['faults_thread']:.0f}:"
                       f"{g[f'BM_LoadNops/{n}/real_time']['faults_process']:.0f}" for n in load_sizes[1:]), "", None)

    # The remote-call road: method-7 round trips of the main job's sample
    # (one element, and 8x8x32) beside the time its ops take (detailed
    # profile), and the sample graph through ormand_nn_execute beside a memcpy
    # of the bytes its inputs and outputs hold.
    h = run(os.path.join(bench, "host_execute_bench"), min_time)
    for one, label in ((1, "1 element"), (0, "8x8x32")):
        plain = h[f"BM_HostExecute/profile:0/one:{one}"]
        prof = h[f"BM_HostExecute/profile:2/one:{one}"]
        ops_us = prof.get("ops_us", 0.0)
        beyond = ns(plain) / 1e3 - ops_us
        row("remote", f"method-7 round trip, {label}", f"{ns(plain) / 1e3:.1f} us",
            f"ops {ops_us:.1f} us", None, "<= ops + 2 us", beyond <= 2.0)
        row("remote", f"thread switches per round trip, {label}", f"{plain.get('switches_process', 0):.3f}",
            "", None, "", None)
    # A graph patch of 32,000 content entries under the run lock, beside a
    # memcpy of its bytes; the goal is the whole apply.
    gp = run(os.path.join(bench, "graph_patch_bench"), min_time)
    cp = gp["BM_MemcpyPatch"]
    for case, label in (("BM_PatchFoundEntries", "32,000 entries, each a quantization update"),
                        ("BM_PatchMissingEntries", "32,000 entries of no sub-blob")):
        b = gp[case]
        row("patch", label, f"{ns(b) / 1e6:.2f} ms", f"memcpy {ns(cp) / 1e3:.1f} us", ns(cp) / ns(b), "< 50 ms",
            ns(b) < 50e6)
    x = run(os.path.join(bench, "api_execute_bench"), min_time, "Execute")
    for n in (32, 2048, 65536):
        b = x[f"BM_Execute/{n}"]
        per = ns(b) / 1e3
        row("execute", f"sample graph, {n} elements", f"{per:.1f} us",
            f"{b['bytes_per_second'] / 1e9:.2f} GB/s", None, "", None)

    m = run(os.path.join(bench, "kernels_movers_bench"), min_time)
    pairs = [("VmemcpyH", "Memcpy"), ("VmemsetH", "Memset"), ("Copy3to4", "Memcpy"), ("Slice4to3", "Memcpy"),
             ("Vmemcpy2dGeneral", "MemcpyRows"), ("Vmemset32_2dGeneral", "MemsetRows"),
             ("Vmemcpy2dShortGeneral", "MemcpyShortRows"), ("Vmemcpy3dShortGeneral", "MemcpyPlanes"),
             ("VmemcpyGather", "MemcpyGather"), ("ExtractTileU8", "MemcpyTileGather"),
             ("ScatterTileU8", "MemcpyTileScatter")]
    for mover, anchor in pairs:
        for name, b in m.items():
            mm = re.fullmatch(rf"BM_{mover}/(.*)", name)
            if not mm or f"BM_{anchor}/{mm.group(1)}" not in m:
                continue
            a = m[f"BM_{anchor}/{mm.group(1)}"]
            speed = b["bytes_per_second"] / a["bytes_per_second"]
            args = [int(x) for x in mm.group(1).split("/")]
            # 1-D sizes are the bytes moved; the 2-D, gather and tile cases
            # move at least 1 KiB each (rows x width).
            counted = args[0] >= 1024 or mover not in ("VmemcpyH", "VmemsetH", "Copy3to4", "Slice4to3")
            goal, met = (">= 0.8x", speed >= 0.8) if counted else ("", None)
            row("movers", f"{mover}/{mm.group(1)} vs {anchor}", f"{b['bytes_per_second'] / 1e9:.1f} GB/s",
                f"{a['bytes_per_second'] / 1e9:.1f} GB/s", speed, goal, met)

    # The copy op by DMA (flat_to_vtcm: the whole storage by one descriptor,
    # waited for) and the other staging copies beside memcpy of the same bytes.
    st = run(os.path.join(bench, "ops_staging_bench"), min_time)
    for name, label, goal_sizes in (("FlatToVtcm", "copy op by DMA", (1, 4096)),
                                    ("WeightsToVtcmDma", "weights staging by DMA", ()),
                                    ("DynamicDmaBlocking", "run-time-addressed copy by DMA", ())):
        for kib in (1, 64, 1024, 4096):
            b, a = st[f"BM_{name}/{kib}/real_time"], st[f"BM_Memcpy/{kib}"]
            speed = b["bytes_per_second"] / a["bytes_per_second"]
            goal, met = (">= 0.8x", speed >= 0.8) if kib in goal_sizes else ("", None)
            size = f"{kib} KiB" if kib < 1024 else f"{kib // 1024} MiB"
            row("staging", f"{label}, {size}, vs memcpy", f"{b['bytes_per_second'] / 1e9:.1f} GB/s",
                f"{a['bytes_per_second'] / 1e9:.1f} GB/s", speed, goal, met)

    f = run(os.path.join(bench, "os_futex_bench"), min_time, "Handoff")
    for mine, anchor in (("Pipe", "CondvarQueue"), ("Sem", "StdMutexSem")):
        for cpus in (1, 2):
            b, a = f[f"BM_Handoff{mine}/cpus:{cpus}/real_time"], f[f"BM_Handoff{anchor}/cpus:{cpus}/real_time"]
            row("hand-off", f"{mine} vs {anchor}, {cpus} processor{'s' if cpus > 1 else ''}",
                f"{ns(b) / 1e3:.2f} us", f"{ns(a) / 1e3:.2f} us", ns(a) / ns(b))

    q = run(os.path.join(bench, "polling_dispatch_bench"), min_time)
    for mine, anchor in (("BM_DispatchStopPacket", "BM_IndirectCall"), ("BM_DispatchHandshake", "BM_StdMutex"),
                         ("BM_ExecutePacketThroughTheQueue/real_time", "BM_ExecuteDirect")):
        b, a = q[mine], q[anchor]
        row("queue", f"{mine.split('/')[0][3:]} vs {anchor[3:]}", f"{ns(b):.1f} ns", f"{ns(a):.1f} ns", ns(a) / ns(b))

    # Matrix work beside gemmlowp on one thread (built only where its header is).
    gemm_bin = os.path.join(bench, "ops_gemm_compare_bench")
    if os.path.exists(gemm_bin):
        x = run(gemm_bin, min_time)
        gmac = lambda b: b["items_per_second"] / 1e9
        cases = [("matmul 128x768 . 768x768", "BM_MatMul/128/768/768", "BM_GemmInt32/128/768/768", 0.8),
                 ("matmul 8x512 . 512x256", "BM_MatMul/8/512/256", "BM_GemmInt32/8/512/256", 0.8),
                 ("Tolm 1x1 64x64x256->256", "BM_Tolm1x1", "BM_GemmU8/4096/256/256", 0.5),
                 ("Tolm 3x3 32x32x64->64", "BM_Tolm3x3/1", "BM_Im2colGemm3x3/1", 0.5),
                 ("Tolm 3x3 s2 ->16x16x64", "BM_Tolm3x3/2", "BM_Im2colGemm3x3/2", 0.5)]
        for case, mine, anchor, goal in cases:
            b, a = x[mine], x[anchor]
            speed = gmac(b) / gmac(a)
            row("matrix", f"{case} vs gemmlowp", f"{gmac(b):.2f} GMAC/s", f"{gmac(a):.2f} GMAC/s", speed,
                f">= {goal}x", speed >= goal)

    # The sample classifier through the engine (a method-7 round trip) beside
    # the same network as plain int8 code (im2col, gemmlowp, scalar loops).
    cls_bin = os.path.join(bench, "classifier_compare_bench")
    if os.path.exists(cls_bin):
        c = run(cls_bin, min_time)
        e, p = c["BM_EngineClassifier"], c["BM_PlainInt8Classifier"]
        row("network", "sample classifier vs plain int8 code", f"{ns(e) / 1e3:.0f} us", f"{ns(p) / 1e3:.0f} us",
            ns(p) / ns(e), ">= 0.5x", ns(e) <= 2 * ns(p))

    # The main job's sample graph beside a fused scalar loop of its arithmetic
    # and a memcpy of its inputs' and outputs' bytes.
    sp = run(os.path.join(bench, "ops_sample_pipeline_bench"), min_time)
    for arg, shape in ((0, "1x8x8x32"), (1, "1x56x56x64")):
        b, loop, cp = sp[f"BM_SampleGraph/{arg}"], sp[f"BM_SampleFusedLoop/{arg}"], sp[f"BM_SampleMemcpy/{arg}"]
        speed = ns(loop) / ns(b)
        row("sample", f"graph {shape} vs fused loop", f"{ns(b) / 1e3:.1f} us", f"{ns(loop) / 1e3:.1f} us", speed,
            ">= 0.5x", speed >= 0.5)
        row("sample", f"graph {shape} vs memcpy", f"{ns(b) / 1e3:.1f} us", f"{ns(cp) / 1e3:.2f} us", ns(cp) / ns(b))

    # Pooling kernels (1x56x56x64, 3x3 stride 2) beside a plain scalar loop of
    # the same result and a memcpy of the bytes they touch.
    pb = run(os.path.join(bench, "kernels_pooling_bench"), min_time)
    for kind in ("Max", "Avg"):
        for elem in (1, 2):
            b, loop = pb[f"BM_{kind}Pool3x3s2/{elem}"], pb[f"BM_{kind}Pool3x3s2ScalarLoop/{elem}"]
            cp = pb[f"BM_PoolMemcpy/{elem}"]
            speed = ns(loop) / ns(b)
            row("pool", f"{kind.lower()} 3x3/2 {8 * elem}-bit vs scalar loop", f"{ns(b) / 1e3:.0f} us",
                f"{ns(loop) / 1e3:.0f} us", speed, ">= 1.0x", speed >= 1.0)
            row("pool", f"{kind.lower()} 3x3/2 {8 * elem}-bit vs memcpy", f"{ns(b) / 1e3:.0f} us",
                f"{ns(cp) / 1e3:.1f} us", ns(cp) / ns(b))

    # The 8-bit crouton multiply beside a memcpy of its bytes and a scalar loop.
    cm = run(os.path.join(bench, "kernels_crouton_mul_bench"), min_time)
    b, loop, cp = cm["BM_MulU8Crouton"], cm["BM_MulU8ScalarLoop"], cm["BM_MulU8Memcpy"]
    speed = b["bytes_per_second"] / cp["bytes_per_second"]
    row("crouton", "mul 8-bit 1x56x56x64 vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
        f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.5x", speed >= 0.5)
    speed = ns(loop) / ns(b)
    row("crouton", "mul 8-bit 1x56x56x64 vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us", speed,
        ">= 1.0x", speed >= 1.0)

    # Two-input arithmetic on 1x64x64x128 croutons through the paths the ops
    # take (the crouton entry points), beside a memcpy of the bytes each
    # touches (the bench counts the output's bytes, the operands' are added
    # here: two full ones, or one and a depth vector) and beside a plain
    # scalar loop of the same result.
    ew = run(os.path.join(bench, "ops_addsub_bench"), min_time)
    ew_cp = ew["BM_Memcpy"]
    for key, loop_key, case, touched, goal in (
            ("BM_SameShape<QUint8CroutonTensor, false>", "BM_SameShapeScalarLoop<QUint8CroutonTensor>",
             "add 8-bit same shape", 3, 0.5),
            ("BM_DepthVector<QUint8CroutonTensor, false>", "BM_DepthVectorScalarLoop<QUint8CroutonTensor>",
             "add 8-bit depth vector", 2, 0.5),
            # Multipliers of 128 and more (a graph's for input steps 2:1 and 4:1).
            ("BM_DepthVectorScales<2>", None, "add 8-bit depth vector, steps 2:1", 2, 0.5),
            ("BM_DepthVectorScales<4>", None, "add 8-bit depth vector, steps 4:1", 2, 0.5),
            ("BM_MulSameShape<QUint8CroutonTensor, false>", "BM_MulSameShapeScalarLoop<QUint8CroutonTensor>",
             "mul 8-bit same shape", 3, 0.5),
            ("BM_SameShape<QUint16CroutonTensor, false>", "BM_SameShapeScalarLoop<QUint16CroutonTensor>",
             "add 16-bit same shape", 3, 0.3),
            ("BM_DepthVector<QUint16CroutonTensor, false>", "BM_DepthVectorScalarLoop<QUint16CroutonTensor>",
             "add 16-bit depth vector", 2, 0.3),
            ("BM_MulSameShape<QUint16CroutonTensor, false>", "BM_MulSameShapeScalarLoop<QUint16CroutonTensor>",
             "mul 16-bit same shape", 3, 0.3)):
        if key not in ew:
            continue
        rate = ew[key]["bytes_per_second"] * touched
        speed = rate / ew_cp["bytes_per_second"]
        row("elementwise", f"{case} vs memcpy", f"{rate / 1e9:.2f} GB/s",
            f"{ew_cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, f">= {goal}x", speed >= goal)
        if loop_key in ew:
            b, loop = ew[key], ew[loop_key]
            speed = ns(loop) / ns(b)
            row("elementwise", f"{case} vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us", speed,
                ">= 1.0x", speed >= 1.0)
    # The 8-bit crouton add and multiply on 1x56x56x64 through the op entry
    # points (the bench counts the output's bytes, the operands' are added).
    cp56 = ew["BM_Memcpy56"]
    for key, case in (("BM_SameShape<QUint8CroutonTensor, false, kH56, kW56, kD56>", "add 8-bit 1x56x56x64"),
                      ("BM_MulSameShape<QUint8CroutonTensor, false, kH56, kW56, kD56>", "mul 8-bit 1x56x56x64")):
        b = ew[key]
        speed = 3 * b["bytes_per_second"] / cp56["bytes_per_second"]
        row("elementwise", f"{case} vs memcpy", f"{3 * b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp56['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.5x", speed >= 0.5)
    # The fixed-point 16-to-8-bit requantization of 64K flat elements: the bench
    # counts the input's bytes; the output's half again is added here. Beside
    # it, a plain scalar loop of the same result.
    uq = run(os.path.join(bench, "ops_unary_quant_bench"), min_time, "Requantize|Memcpy")
    b, cp = uq["BM_RequantizeS16ToU8"], uq["BM_Memcpy/131072"]
    rate = b["bytes_per_second"] * 1.5
    speed = rate / cp["bytes_per_second"]
    row("requantize", "16-bit -> 8-bit flat 64K vs memcpy", f"{rate / 1e9:.2f} GB/s",
        f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.3x", speed >= 0.3)
    loop = uq["BM_RequantizeS16ToU8ScalarLoop"]
    speed = ns(loop) / ns(b)
    row("requantize", "16-bit -> 8-bit flat 64K vs scalar loop", f"{ns(b) / 1e3:.1f} us", f"{ns(loop) / 1e3:.1f} us",
        speed, ">= 1.0x", speed >= 1.0)
    # Its crouton form on 1x56x56x64 (the bench counts both tensors' bytes).
    b, cp = uq["BM_RequantizeS16ToU8Crouton"], uq["BM_Memcpy/602112"]
    speed = b["bytes_per_second"] / cp["bytes_per_second"]
    row("requantize", "16-bit -> 8-bit crouton 1x56x56x64 vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
        f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.3x", speed >= 0.3)
    loop = uq["BM_RequantizeS16ToU8CroutonScalarLoop"]
    speed = ns(loop) / ns(b)
    row("requantize", "16-bit -> 8-bit crouton 1x56x56x64 vs scalar loop", f"{ns(b) / 1e3:.1f} us",
        f"{ns(loop) / 1e3:.1f} us", speed, ">= 1.0x", speed >= 1.0)

    # The float16 add on the same 1x64x64x128 croutons: its block path and its
    # tile walk (two full operands, then a depth vector), beside a memcpy of the
    # bytes each touches; the bench counts the output's bytes.
    f16 = run(os.path.join(bench, "ops_addsub_bench"), min_time, "Fp16|Memcpy")
    f16_cp = f16["BM_Memcpy"]
    for key, case, touched in (("BM_Fp16NoBroadcast", "add float16 same shape, block path", 3),
                               ("BM_Fp16Walk<false>", "add float16 same shape, tile walk", 3),
                               ("BM_Fp16Walk<true>", "add float16 depth vector, tile walk", 2)):
        rate = f16[key]["bytes_per_second"] * touched
        speed = rate / f16_cp["bytes_per_second"]
        row("elementwise", f"{case} vs memcpy", f"{rate / 1e9:.2f} GB/s",
            f"{f16_cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.3x", speed >= 0.3)
    # The same walks on finite activation-like data, for reference (no goal).
    for key, case, touched in (("BM_Fp16WalkFinite<false>", "add float16 same shape, tile walk, finite data", 3),
                               ("BM_Fp16WalkFinite<true>", "add float16 depth vector, tile walk, finite data", 2)):
        if key not in f16:
            continue
        rate = f16[key]["bytes_per_second"] * touched
        row("elementwise", f"{case} vs memcpy", f"{rate / 1e9:.2f} GB/s",
            f"{f16_cp['bytes_per_second'] / 1e9:.1f} GB/s", rate / f16_cp["bytes_per_second"])

    # The 8-bit crouton softmax rows beside a memcpy of their bytes and a scalar loop.
    sm = run(os.path.join(bench, "kernels_softmax_bench"), min_time)
    b, loop, cp = sm["BM_SoftmaxCroutonU8"], sm["BM_SoftmaxScalarLoop"], sm["BM_SoftmaxMemcpy"]
    speed = ns(loop) / ns(b)
    row("softmax", "crouton 8-bit 128x768 vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us", speed,
        ">= 1.0x", speed >= 1.0)
    row("softmax", "crouton 8-bit 128x768 vs memcpy", f"{ns(b) / 1e3:.0f} us", f"{ns(cp) / 1e3:.1f} us", ns(cp) / ns(b))
    # Eight positions of 64 channels a call (1x56x56x64): the per-call work weighs more.
    b, loop = sm["BM_SoftmaxCroutonU8/56x56x64"], sm["BM_SoftmaxScalarLoop/56x56x64"]
    cp = sm["BM_SoftmaxMemcpy/56x56x64"]
    speed = ns(loop) / ns(b)
    row("softmax", "crouton 8-bit 56x56x64 vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us",
        speed, ">= 1.0x", speed >= 1.0)
    row("softmax", "crouton 8-bit 56x56x64 vs memcpy", f"{ns(b) / 1e3:.0f} us", f"{ns(cp) / 1e3:.1f} us",
        ns(cp) / ns(b))

    # The fixed-point layer-norm normalizes (8x64 tokens of 256 channels)
    # beside a memcpy of their input bytes and a plain scalar loop.
    ln = run(os.path.join(bench, "ops_layernorm_bench"), min_time, "Normalize|Memcpy")
    for label, name, loop, cp in (("8-bit", "BM_Normalize8<true>", "BM_Normalize8ScalarLoop", "BM_Memcpy/131072"),
                                  ("16-bit", "BM_Normalize16", "BM_Normalize16ScalarLoop", "BM_Memcpy/262144")):
        b, lp, c = ln[name], ln[loop], ln[cp]
        speed = ns(lp) / ns(b)
        row("norm", f"layernorm normalize {label} vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(lp) / 1e3:.0f} us",
            speed, ">= 1.0x", speed >= 1.0)
        row("norm", f"layernorm normalize {label} vs memcpy", f"{ns(b) / 1e3:.0f} us", f"{ns(c) / 1e3:.1f} us",
            ns(c) / ns(b))

    # Bilinear x2 of 1x16x16x64: the fixed-factor crouton kernel, the 8- and
    # 16-bit tile paths and the float path (wider slices) beside a memcpy of
    # the output bytes; the kernel, the 8- and 16-bit tile paths and the
    # float path beside their plain scalar loops.
    rs = run(os.path.join(bench, "ops_resize_bench"), min_time)
    x2, loop = rs["BM_FixedFactorX2"], rs["BM_X2ScalarLoop"]
    speed = ns(loop) / ns(x2)
    row("resize", "bilinear x2 kernel 8-bit vs scalar loop", f"{ns(x2) / 1e3:.1f} us", f"{ns(loop) / 1e3:.1f} us",
        speed, ">= 1.0x", speed >= 1.0)
    for label, name, lp in (("x2 tile path 8-bit", "BM_TilePath<QUint8CroutonTensor, true>", "BM_TilePath8ScalarLoop"),
                            ("x2 tile path 16-bit", "BM_TilePath<QUint16CroutonTensor, false>",
                             "BM_TilePath16ScalarLoop"),
                            ("x2 float path 8-bit", "BM_FloatPath", "BM_FloatPathScalarLoop")):
        b, c = rs[name], rs[lp]
        speed = ns(c) / ns(b)
        row("resize", f"bilinear {label} vs scalar loop", f"{ns(b) / 1e3:.1f} us", f"{ns(c) / 1e3:.1f} us", speed,
            ">= 1.0x", speed >= 1.0)
    for label, name, cp in (("x2 kernel 8-bit", "BM_FixedFactorX2", "BM_Memcpy/1"),
                            ("x2 tile path 8-bit", "BM_TilePath<QUint8CroutonTensor, true>", "BM_Memcpy/1"),
                            ("x2 tile path 16-bit", "BM_TilePath<QUint16CroutonTensor, false>", "BM_Memcpy/2"),
                            ("x2 float path 8-bit", "BM_FloatPath", "BM_Memcpy/1")):
        b, c = rs[name], rs[cp]
        row("resize", f"bilinear {label} vs memcpy", f"{ns(b) / 1e3:.1f} us", f"{ns(c) / 1e3:.2f} us", ns(c) / ns(b))

    # Depth concat of one 64x64 crouton into a twice as deep one, beside a
    # memcpy of the same bytes (the input's): whole chunks and shifted channels.
    lb = run(os.path.join(bench, "kernels_layout_bench"), min_time, "BM_Memcpy/64|BM_ConcatDepth")
    cp = lb["BM_Memcpy/64"]
    for name, case, goal in (("B/64/0", "8-bit whole chunks", 0.5), ("B/64/8", "8-bit at channel 8", 0.5),
                             ("H/64/0", "16-bit whole chunks", 0.3), ("H/64/8", "16-bit at channel 8", 0.3)):
        b = lb[f"BM_ConcatDepth{name}"]
        speed = b["bytes_per_second"] / cp["bytes_per_second"]
        row("concat", f"depth {case} 64x64x64 vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, f">= {goal}x", speed >= goal)

    # The generic concat signature over 8-bit tensors of one stored form into
    # 1x56x56x64, beside a memcpy of the output's bytes, the plain scalar loop
    # of the flat depth join and the element walk it had before.
    gb = run(os.path.join(bench, "ops_concat_bench"), min_time, "BM_Memcpy/196|BM_ConcatGeneric|BM_ConcatDepthScalarLoop")
    cp, loop = gb["BM_Memcpy/196"], gb["BM_ConcatDepthScalarLoop"]
    for args, case, goal in (("0/3", "flat depth", 0.3), ("0/1", "flat height", 0.3), ("1/3", "crouton depth", 0.5),
                             ("1/1", "crouton height", 0.5)):
        b = gb[f"BM_ConcatGeneric/{args}"]
        speed = b["bytes_per_second"] / cp["bytes_per_second"]
        row("concat", f"generic {case} 8-bit vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, f">= {goal}x", speed >= goal)
    b = gb["BM_ConcatGeneric/0/3"]
    speed = b["bytes_per_second"] / loop["bytes_per_second"]
    row("concat", "generic flat depth 8-bit vs scalar loop", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
        f"{loop['bytes_per_second'] / 1e9:.2f} GB/s", speed, ">= 1.0x", speed >= 1.0)
    for args, case in (("0/3", "flat"), ("1/3", "crouton")):
        b, walk = gb[f"BM_ConcatGeneric/{args}"], gb[f"BM_ConcatGenericElementWalk/{args}"]
        speed = b["bytes_per_second"] / walk["bytes_per_second"]
        row("concat", f"generic {case} depth 8-bit vs element walk", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{walk['bytes_per_second'] / 1e9:.3f} GB/s", speed, ">= 1.0x", speed >= 1.0)

    # The typed 8-bit crouton op on depth into 1x56x56x64, its second input
    # starting inside its first block (depth pad 5 at channel 32 and 40, and
    # height/width/depth pads 3/5/5) or, with no pads, inside a chunk
    # (channel 40), beside the same memcpy.
    ib = run(os.path.join(bench, "ops_concat_bench"), min_time, "BM_Memcpy/196|BM_ConcatCroutonDepthInside")
    cp = ib["BM_Memcpy/196"]
    for args, case in (("5/0/0/32", "depth pad 5 at channel 32"), ("5/0/0/40", "depth pad 5 at channel 40"),
                       ("5/3/5/32", "pads 3/5/5 at channel 32"), ("0/0/0/40", "no pads at channel 40")):
        b = ib[f"BM_ConcatCroutonDepthInside/{args}"]
        speed = b["bytes_per_second"] / cp["bytes_per_second"]
        row("concat", f"crouton depth 8-bit, input {case}, vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, ">= 0.5x", speed >= 0.5)

    # Converting flat tensor copies (graph inputs of another type than their
    # op's output) beside the element walk they replaced and a memcpy.
    tc = run(os.path.join(bench, "tensor_copy_convert_bench"), min_time)
    for k, case in enumerate(("float -> u16", "u8 -> u16", "u16 -> float", "u16 -> u8")):
        b, walk, cp = tc[f"BM_CopyConvert/{k}"], tc[f"BM_CopyConvertElementWalk/{k}"], tc[f"BM_CopyConvertMemcpy/{k}"]
        speed = ns(walk) / ns(b)
        row("copy", f"{case} 1x56x56x64 vs element walk", f"{ns(b) / 1e3:.0f} us", f"{ns(walk) / 1e3:.0f} us", speed,
            ">= 1.0x", speed >= 1.0)
        row("copy", f"{case} 1x56x56x64 vs memcpy", f"{ns(b) / 1e3:.0f} us", f"{ns(cp) / 1e3:.1f} us", ns(cp) / ns(b),
            ">= 0.3x", ns(cp) / ns(b) >= 0.3)

    # Copies into and out of croutons beside a memcpy of the bytes, the typed
    # scalar loop and the element walk they replaced.
    cc = run(os.path.join(bench, "tensor_copy_crouton_bench"), min_time)
    # 1x56x56x64; c = crouton, f = flat.
    for k, case, goal in ((0, "u8 f->c", 0.5), (1, "u8 c->f", 0.5), (2, "u8 c->c one geometry", 0.5),
                          (3, "u8 c->c other pads", 0.5), (8, "u8 c->c pads in chunks", 0.5), (4, "u16 f->c", 0.3),
                          (5, "u16 c->f", 0.3), (6, "float f -> u8 c", 0.5), (7, "u16 c -> u8 c", 0.5)):
        b, cp = cc[f"BM_CopyCrouton/{k}"], cc[f"BM_CopyCroutonMemcpy/{k}"]
        loop, walk = cc[f"BM_CopyCroutonScalarLoop/{k}"], cc[f"BM_CopyCroutonElementWalk/{k}"]
        speed = b["bytes_per_second"] / cp["bytes_per_second"]
        row("copy", f"{case} vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, "" if goal is None else f">= {goal}x",
            None if goal is None else speed >= goal)
        speed = ns(loop) / ns(b)
        row("copy", f"{case} vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us", speed,
            ">= 1.0x", speed >= 1.0)
        row("copy", f"{case} vs element walk", f"{ns(b) / 1e3:.0f} us", f"{ns(walk) / 1e3:.0f} us", ns(walk) / ns(b))

    # Crouton tile moves off the block grid (the ops' tile paths) beside a
    # memcpy of the tile bytes and the typed scalar loop.
    tt = run(os.path.join(bench, "tensor_tile_bench"), min_time)
    for k, case in enumerate(("8-bit read at depth 8", "8-bit read at column 3", "16-bit read plain order",
                              "16-bit read at depth 8", "8-bit write at column 3", "16-bit write plain order",
                              "8-bit broadcast of 1x1x1x64", "16-bit broadcast of 1x56x56x1",
                              "8-bit read on the block grid", "8-bit read at column 3 of 4-column groups",
                              "16-bit read at column 1")):
        b, cp, loop = tt[f"BM_CroutonTile/{k}"], tt[f"BM_CroutonTileMemcpy/{k}"], tt[f"BM_CroutonTileScalarLoop/{k}"]
        # Data movement: 8-bit croutons >= 0.5x memcpy, 16-bit >= 0.3x.
        goal = 0.5 if case.startswith("8-bit") else 0.3
        speed = b["bytes_per_second"] / cp["bytes_per_second"]
        row("tile", f"{case} vs memcpy", f"{b['bytes_per_second'] / 1e9:.2f} GB/s",
            f"{cp['bytes_per_second'] / 1e9:.1f} GB/s", speed, f">= {goal}x", speed >= goal)
        speed = ns(loop) / ns(b)
        row("tile", f"{case} vs scalar loop", f"{ns(b) / 1e3:.0f} us", f"{ns(loop) / 1e3:.0f} us", speed, ">= 1.0x",
            speed >= 1.0)

    widths = [8, 44, 22, 16, 7, 12, 4]
    head = ("group", "case", "measured", "anchor", "speed", "goal", "met")
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    missed = 0
    for r in rows:
        speed = "" if r[4] is None else f"{r[4]:.2f}x"
        met = "" if r[6] is None else ("yes" if r[6] else "NO")
        missed += r[6] is False
        print("  ".join(str(v).ljust(w) for v, w in zip((r[0], r[1], r[2], r[3], speed, r[5], met), widths)))
    print(f"\n{missed} goal(s) missed")


if __name__ == "__main__":
    main()

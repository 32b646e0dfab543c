// Reading JSON texts of shapes any peer can send (many objects in one array,
// many keys in one object, one key given over and over) through the
// program's readers, beside nlohmann::json (the library's unordered type)
// reading the same text whole: the program's readers keep key order and the
// nesting bound, and should still take time linear in the text. Keys chosen
// to collide in the standard library's string hash are compared with random
// keys of the same length read the same way.
//
// Figures "json_read_<case>/ours" and ".../reference".
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"
#include "support/colliding_keys.hpp"

namespace {

constexpr int kMany = 160'000;

// `[{"k":1},{"k":1},…]`
std::string many_objects() {
    std::string text = "[";
    for (int i = 0; i < kMany; ++i) text += i ? R"(,{"k":1})" : R"({"k":1})";
    return text + "]";
}

// `{"k0":1,"k1":1,…}` with `keys` keys, then the last key given `repeats`
// more times.
std::string many_keys(int keys, int repeats) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const std::string last = ",\"k" + std::to_string(keys - 1) + "\":";
    for (int i = 0; i < repeats; ++i) text += last + std::to_string(i);
    return text + "}";
}

void reference(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

template <class Parse>
void ours(benchmark::State& state, const std::string& text, Parse parse, bool readable) {
    for (auto _ : state) {
        auto read = parse(text);
        if (bool(read) != readable) state.SkipWithError("read otherwise than expected");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

const std::string& objects() {
    static const std::string text = many_objects();
    return text;
}
const std::string& keys() {
    static const std::string text = many_keys(kMany, 0);
    return text;
}
const std::string& repeats() {
    static const std::string text = many_keys(kMany / 2, kMany / 2);
    return text;
}

// A broken answer goes to the library's reader after the program's own
// refused it: the array without its closing bracket.
void BM_broken_array_ours(benchmark::State& state) {
    const std::string broken = objects().substr(0, objects().size() - 1);
    ours(state, broken, core::parse_json, false);
}
void BM_strict_array_ours(benchmark::State& state) {
    ours(state, objects(), core::parse_json_strict, true);
}
void BM_array_reference(benchmark::State& state) {
    reference(state, objects());
}
void BM_keys_ours(benchmark::State& state) {
    ours(state, keys(), core::parse_json, true);
}
void BM_strict_keys_ours(benchmark::State& state) {
    ours(state, keys(), core::parse_json_strict, true);
}
void BM_keys_reference(benchmark::State& state) {
    reference(state, keys());
}
void BM_repeated_key_ours(benchmark::State& state) {
    ours(state, repeats(), core::parse_json, true);
}
void BM_repeated_key_reference(benchmark::State& state) {
    reference(state, repeats());
}

// 65,536 keys of 256 bytes that share one value of the standard library's
// string hash; beside them, as the reference, the same reads of as many keys
// of the same length made of the same 8-byte blocks in random order (so the
// texts hold the same escapes), which that hash spreads: a hash keyed per
// process makes the two cost alike.
constexpr int kKeyPairs = 16;
const std::string& colliding() {
    static const std::string text =
        testing_support::object_of(testing_support::colliding_keys(kKeyPairs));
    return text;
}
const std::string& random_alike() {
    static const std::string text = testing_support::object_of(
        testing_support::mixed_keys(std::size_t(1) << kKeyPairs, kKeyPairs));
    return text;
}
void BM_colliding_keys_ours(benchmark::State& state) {
    ours(state, colliding(), core::parse_json, true);
}
void BM_colliding_keys_random(benchmark::State& state) {
    ours(state, random_alike(), core::parse_json, true);
}
void BM_strict_colliding_keys_ours(benchmark::State& state) {
    ours(state, colliding(), core::parse_json_strict, true);
}
void BM_strict_colliding_keys_random(benchmark::State& state) {
    ours(state, random_alike(), core::parse_json_strict, true);
}

}  // namespace

BENCHMARK(BM_broken_array_ours)
    ->Name("json_read_broken_array_160k_objects/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_array_reference)
    ->Name("json_read_broken_array_160k_objects/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_array_ours)
    ->Name("json_read_strict_array_160k_objects/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_array_reference)
    ->Name("json_read_strict_array_160k_objects/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keys_ours)->Name("json_read_object_160k_keys/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keys_reference)
    ->Name("json_read_object_160k_keys/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_keys_ours)
    ->Name("json_read_strict_object_160k_keys/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keys_reference)
    ->Name("json_read_strict_object_160k_keys/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_repeated_key_ours)
    ->Name("json_read_80k_keys_then_80k_repeats/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_repeated_key_reference)
    ->Name("json_read_80k_keys_then_80k_repeats/reference")
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_colliding_keys_ours)
    ->Name("json_read_65536_colliding_keys/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colliding_keys_random)
    ->Name("json_read_65536_colliding_keys/reference")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_colliding_keys_ours)
    ->Name("json_read_strict_65536_colliding_keys/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_colliding_keys_random)
    ->Name("json_read_strict_65536_colliding_keys/reference")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Fuzz drivers of the readers of outside input, one program per target (INPUT_FUZZ_TARGET:
// settings, answers, base64, packet, uei, cobs, options, json).
//
// Without a fuzzing engine (the default): NAME_fuzz [ITERATIONS] [SEED] runs that many mutated
// inputs (default 1000000) and ends with exit code 0 when every one kept the target's rules;
// build it in a tree configured with -DUPDATER_SANITIZE=address so that a stray read or write
// stops it. With clang's libFuzzer (-DINPUT_LIBFUZZER) each input is handed to the target and
// a broken rule aborts.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "InputFuzzTargets.h"
#include "Log.h"

#ifndef INPUT_FUZZ_TARGET
#error "INPUT_FUZZ_TARGET names the target"
#endif

#ifdef INPUT_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const inputfuzz::Target *target = inputfuzz::findTarget(INPUT_FUZZ_TARGET);
    if (!target->run(data, size))
        abort();
    return 0;
}

#else

int main(int argc, char *argv[]) {
    unsigned long iterations = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
    unsigned long seed = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1;
    const inputfuzz::Target *target = inputfuzz::findTarget(INPUT_FUZZ_TARGET);
    if (!target) {
        fprintf(stderr, "no fuzz target %s\n", INPUT_FUZZ_TARGET);
        return 2;
    }
    // Diagnostic lines are formatted on every path, as with -X.
    FILE *null = fopen("/dev/null", "w");
    Log::SetOutput(null);
    inputfuzz::Mutator mutator(uint32_t(seed & 0xFFFFFFFFu), target->seeds());
    auto start = std::chrono::steady_clock::now();
    unsigned long done = 0;
    for (; done < iterations; ++done) {
        Log::ActivatePackage(0xFFFFFFFFu);
        inputfuzz::Bytes input = mutator.next();
        if (!target->run(input.data(), input.size())) {
            fprintf(stderr, "%s_fuzz: input %lu broke the target's rules:", target->name, done);
            for (uint8_t byte : input)
                fprintf(stderr, " %02X", byte);
            fprintf(stderr, "\n");
            return 1;
        }
        if (done % 250000 == 249999)
            fprintf(stderr, "%s_fuzz: %lu inputs\n", target->name, done + 1);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "%s_fuzz: %lu inputs in %.1f s, no fault\n", target->name, done, seconds);
    Log::SetOutput(nullptr);
    fclose(null);
    return 0;
}

#endif

// Storage scenarios on the simulated board: the card image behind the SD/MMC host, the power and
// storage services started as the service table starts them, and a body on the "Init" thread
// that drives the storage API (optionally from more threads).
#pragma once

#include <applications/services/power/power_service/power.h>
#include <applications/services/storage/storage.h>
#include <board/sd_card.h>
#include <chip/sdmmc_sim.h>
#include <core/record.h>
#include <tests/hal/hal_sim.h>
#include <tests/support/test_host.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" int32_t storage_srv(void* p);

inline void storage_sim_start_services() {
    VelkThread* storage = velk_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    velk_thread_set_appid(storage, "storage");
    velk_thread_start(storage);
    VelkThread* power = velk_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr);
    velk_thread_set_appid(power, "power_srv");
    velk_thread_start(power);
}

// In a scenario: the card over `image` in the slot; a card that cannot be opened ends the
// scenario with the simulator-error code and the reason on the output.
inline SdCard* storage_sim_attach_card(const std::string& image) {
    SdCardConfig config;
    config.image_path = image;
    std::string error;
    SdCard* card = sd_card_alloc(config, &error);
    if(!card) {
        sim_harness_print("%s\n", error.c_str());
        kern_exit(5);
    }
    sdmmc_sim_attach_card(card);
    return card;
}

// Runs `body` with the "storage" record once both services run. The log goes to the output.
inline SimRunResult storage_sim_run(const std::string& image, std::function<void(Storage*, SdCard*)> body,
                                    double wall_limit_s = 60) {
    return sim_run(
        [=] {
            SdCard* card = storage_sim_attach_card(image);
            static std::function<void(Storage*, SdCard*)> s_body;
            static SdCard* s_card;
            s_body = body;
            s_card = card;
            hal_sim_boot([] {
                sim_harness_capture_log();
                storage_sim_start_services();
                // The body runs on a thread of its own; "Init" becomes the reaper, as in the image,
                // so that client threads can be joined.
                VelkThread* test = velk_thread_alloc_ex(
                    "Test", 8192,
                    [](void*) -> int32_t {
                        s_body((Storage*)velk_record_open(RECORD_STORAGE), s_card);
                        kern_exit(0);
                        return 0;
                    },
                    nullptr);
                // Below the services and the client threads, which run as soon as they start.
                velk_thread_set_priority(test, VelkThreadPriorityLow);
                velk_thread_start(test);
                velk_thread_scrub();
            });
        },
        wall_limit_s);
}

// A client thread with its own appid, running a host function.
struct StorageSimThread {
    VelkThread* thread;
    std::function<void()>* fn;
};

inline StorageSimThread storage_sim_spawn(const char* name, const char* appid, std::function<void()> fn) {
    StorageSimThread t;
    t.fn = new std::function<void()>(std::move(fn));
    t.thread = velk_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            (*(std::function<void()>*)context)();
            return 0;
        },
        t.fn);
    velk_thread_set_appid(t.thread, appid);
    velk_thread_start(t.thread);
    return t;
}

inline void storage_sim_join(StorageSimThread& t) {
    velk_thread_join(t.thread);
    velk_thread_free(t.thread);
    delete t.fn;
}

// ---- Host side: images and the outside tools ---------------------------------------------------

inline std::string storage_test_bin(const char* program) {
    return test_host::bin(program);
}

inline int storage_test_shell(const std::string& command, std::string* output = nullptr) {
    test_host::Run r = test_host::run(command);
    if(output) *output = r.out;
    return r.status;
}

inline std::string storage_test_slurp(const std::string& path) {
    return test_host::slurp(path);
}

// Deterministic bytes for a file of the tests.
inline std::vector<uint8_t> storage_test_pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for(size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

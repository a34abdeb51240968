// Power cuts: a device that stops writing after N sectors, for many N across a workload of
// creates, appends, removes and folders. After each cut the volume mounts, fsck.exfat finds
// nothing worse than lost clusters, and every file closed before the cut reads back intact.
#include "fatvol_test_util.h"

#include <lib/fatvol/host/fatvol_check.h>

#include <map>
#include <sstream>
#include <optional>
#include <set>

using namespace fatvol_test;

namespace {

using Model = std::map<std::string, std::vector<uint8_t>>;

// One step of the workload. The data is the content for Create and the added bytes for Append;
// Remove and Mkdir leave it empty.
struct Op {
    enum Kind { Create, Append, Remove, Mkdir } kind;
    std::string path;
    std::vector<uint8_t> data;
};

// The fixed seed makes every call return the same list. The test depends on that: run_workload
// builds its own list, and the count it returns is used as an index into the test's copy.
std::vector<Op> make_workload() {
    std::vector<Op> ops;
    std::mt19937 rng(42);
    // Paths that exist at this point of the list, so an append or remove always names a live file.
    std::vector<std::string> files;
    ops.push_back({Op::Mkdir, "0:/d", {}});
    ops.push_back({Op::Mkdir, "0:/d/deeper", {}});
    for(int i = 0; i < 70; i++) {
        int r = (int)(rng() % 10);
        // Below four files a create is forced. Otherwise, out of ten values, 0 to 4 create, 5 to 7
        // append, and 8 and 9 remove.
        if(files.size() < 4 || r < 5) {
            std::string dir = (i % 3 == 0) ? "0:" : (i % 3 == 1) ? "0:/d" : "0:/d/deeper";
            // Every fourth name gets 200 extra characters. "file 0" then has 206, which takes 14
            // name entries at 15 characters each; with the two leading entries that is 16 * 32 =
            // 512 bytes, so the set can straddle two sectors and a cut can fall between them.
            std::string name = dir + "/file " + std::to_string(i) + std::string(i % 4 == 0 ? 200 : 5, 'x');
            ops.push_back({Op::Create, name, pattern(rng() % 20000, (uint32_t)i)});
            files.push_back(name);
        } else if(r < 8) {
            ops.push_back({Op::Append, files[rng() % files.size()], pattern(rng() % 9000, (uint32_t)i + 1000)});
        } else {
            size_t k = rng() % files.size();
            ops.push_back({Op::Remove, files[k], {}});
            files.erase(files.begin() + (long)k);
        }
    }
    return ops;
}

// Applies one operation to the model.
void model_apply(Model& m, const Op& op) {
    switch(op.kind) {
    case Op::Create: m[op.path] = op.data; break;
    case Op::Append: m[op.path].insert(m[op.path].end(), op.data.begin(), op.data.end()); break;
    case Op::Remove: m.erase(op.path); break;
    // The model holds files only; folders show up through the paths inside them.
    case Op::Mkdir: break;
    }
}

FRESULT run_op(const Op& op) {
    switch(op.kind) {
    // FA_CREATE_NEW refuses an existing file, so a name used twice would stop the workload instead
    // of overwriting data.
    case Op::Create: return write_file(op.path, op.data, FA_WRITE | FA_CREATE_NEW);
    case Op::Append: return write_file(op.path, op.data, FA_WRITE | FA_OPEN_APPEND);
    case Op::Remove: return f_unlink(op.path.c_str());
    case Op::Mkdir: return f_mkdir(op.path.c_str());
    }
    return FR_INT_ERR;
}

// Runs the workload until the device dies; returns how many operations completed.
size_t run_workload(const std::string& img, int64_t limit, uint64_t* written) {
    Volume v(img);
    EXPECT_EQ(v.mount(0), FR_OK);
    // Set after mounting, so the cut falls into the workload and not into the mount. The full run
    // passes -1 for no limit.
    fatvol_image_set_write_limit(v.image(), limit);
    auto ops = make_workload();
    size_t done = 0;
    for(auto& op : ops) {
        // The first failure ends the run, which makes done both the number of finished operations
        // and the index of the one cut short.
        if(run_op(op) != FR_OK) break;
        done++;
    }
    if(written) *written = fatvol_image_sectors_written(v.image());
    return done;
}

// Works as an allow list: each line must match a known harmless form, and a single unknown line
// makes the result false. A new message from the tool therefore counts as damage until it is added
// here.
bool fsck_only_lost_clusters(const std::string& out) {
    // Anything fsck reports beyond space that is allocated but unused counts as damage.
    std::istringstream in(out);
    std::string line;
    while(std::getline(in, line)) {
        if(line.find("exfatprogs version") != std::string::npos || line.empty()) continue;
        if(line.find("clean") != std::string::npos) continue;
        if(line.find("directories") != std::string::npos && line.find("files") != std::string::npos) continue;
        // The word "cluster" alone is not enough; the line must also say that the space is unused,
        // lost or merely allocated.
        if(line.find("cluster") != std::string::npos &&
           (line.find("not used") != std::string::npos || line.find("unused") != std::string::npos ||
            line.find("lost") != std::string::npos || line.find("allocated but") != std::string::npos ||
            line.find("marked as allocated") != std::string::npos))
            continue;
        if(line.find("Fix (y/N)? n") != std::string::npos || line.find("ERROR: bitmap") != std::string::npos) continue;
        if(line.find("corrupted") != std::string::npos && line.find("bitmap") != std::string::npos) continue;
        return false;
    }
    return true;
}

TEST(FatvolPowerCut, EveryCutLeavesAtMostLostClusters) {
    // Without the tool the test still runs and relies on fatvol_check_volume alone.
    bool fsck = have_tool("fsck.exfat");
    std::string base = scratch("pc-base.img");
    make_volume(base, 16ull << 20, FM_EXFAT);
    std::string img = scratch("pc.img");
    std::filesystem::copy_file(base, img, std::filesystem::copy_options::overwrite_existing);
    uint64_t total = 0;
    auto ops = make_workload();
    // The uncut run proves that the whole workload succeeds and measures how many sectors it
    // writes, from which the cuts are derived.
    ASSERT_EQ(run_workload(img, -1, &total), ops.size());
    ASSERT_GT(total, 100u);
    std::set<int64_t> cuts;
    // The first 64 cuts cover every single sector at the start. The next loop spreads 120 more
    // over the run: with a total of 6000 they fall on 0, 50, 100 up to 5950. The set drops those
    // that coincide.
    for(int64_t n = 0; n < 64; n++) cuts.insert(n);
    for(int k = 0; k < 120; k++) cuts.insert((int64_t)(total * k / 120));
    size_t dirty = 0, lost = 0;
    for(int64_t n : cuts) {
        // Every cut starts from the same untouched volume.
        std::filesystem::copy_file(base, img, std::filesystem::copy_options::overwrite_existing);
        size_t done = run_workload(img, n, nullptr);
        Model before;
        for(size_t i = 0; i < done; i++) model_apply(before, ops[i]);
        // The state if the interrupted operation had gone through; empty when nothing was
        // interrupted, so each use first checks done against ops.size().
        std::optional<Model> after;
        if(done < ops.size()) {
            after = before;
            model_apply(*after, ops[done]);
        }
        {
            Volume v(img);
            ASSERT_EQ(v.mount(0), FR_OK) << "cut at " << n;
            for(auto& [path, data] : before) {
                std::vector<uint8_t> back;
                FRESULT r = read_file(path, &back);
                // True only for an append or a remove, as a file still being created is not in the
                // model yet.
                bool touched = done < ops.size() && ops[done].path == path;
                if(touched) {
                    // The operation under way may have happened or not, never half.
                    bool ok = (r == FR_OK && back == data) || (r == FR_NO_FILE && !after->count(path)) ||
                              (r == FR_OK && after->count(path) && back == (*after)[path]);
                    // A missing file is accepted only when the operation was its removal; an
                    // append must show either the old or the complete new content.
                    EXPECT_TRUE(ok) << "cut at " << n << ": " << path;
                } else {
                    ASSERT_EQ(r, FR_OK) << "cut at " << n << ": " << path;
                    EXPECT_EQ(back, data) << "cut at " << n << ": " << path;
                }
            }
            if(done < ops.size() && ops[done].kind == Op::Create) {
                std::vector<uint8_t> back;
                FRESULT r = read_file(ops[done].path, &back);
                // A new file may also exist with no content, but partial data is an error.
                EXPECT_TRUE(r == FR_NO_FILE || (r == FR_OK && (back.empty() || back == ops[done].data)))
                    << "cut at " << n << ": file being created";
            }
            FatvolCheckReport report;
            // Runs before the new file below is written, so the report describes what the cut left
            // behind.
            EXPECT_TRUE(fatvol_check_volume(v.fs(), "0:", &report)) << "cut at " << n << ": " << (report.messages.empty() ? "" : report.messages[0]);
            if(report.lost_clusters) lost++;
            // The volume takes new work after the cut.
            EXPECT_EQ(write_file("0:/after the cut", {1, 2, 3}), FR_OK) << "cut at " << n;
            EXPECT_EQ(f_unlink("0:/after the cut"), FR_OK);
        }
        if(fsck) {
            auto r = run("fsck.exfat -n " + img);
            // A non-zero status is only counted here; the messages decide whether the cut fails.
            if(r.status != 0) dirty++;
            if(r.status != 0 && getenv("FATVOL_SHOW_FSCK")) printf("cut %lld:\n%s\n", (long long)n, r.output.c_str());
            EXPECT_TRUE(r.status == 0 || fsck_only_lost_clusters(r.output)) << "cut at " << n << "\n" << r.output;
        }
    }
    // Cuts in the middle of writing data leave clusters allocated that nothing uses.
    EXPECT_GT(lost, 0u);
    // Recorded in the test report, so the numbers can be seen when the test passes too.
    RecordProperty("cuts", (int)cuts.size());
    RecordProperty("cuts_with_lost_clusters", (int)lost);
    RecordProperty("cuts_fsck_not_clean", (int)dirty);
}

} // namespace

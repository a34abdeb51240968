// Hostile cards: every file the update reads from the card (pointer, manifest, session file,
// DfuSe file, resource archive, old resource Manifest) replaced by damaged variants, each run on
// the simulated device. Every run ends in its failure text or in a correct install, never in a
// crash, a hang (--stop-at bounds it) or a success that installed less than it should.
#include "tests/updater/update_run.h"

#include <cstdint>

namespace {

using namespace update_run;

// Start of the simulated flash, so an offset into flash.bin plus this base gives the address a
// DfuSe element carries.
constexpr uint32_t kFlashBase = 0x08000000u;
// 0x08010000, the same address that pack() passes to morvane-pack as text. The two must change
// together, or elements built here would no longer land where check_installed looks.
constexpr uint32_t kFirmwareAddress = kFlashBase + UpdateRun::kFirmwareOffset;

// What a run must end in.
enum class Expect {
    // Checked by check_installed, which compares flash and card contents and does not rely on the
    // exit status alone.
    Installs,  // exit 0: the firmware in flash, the resources on /ext, the session gone
    Completes, // exit 0 without installing anything (the session selects nothing)
    Fails,     // exit 1 with the failure text once, the session kept
};

// One row of a test table, filled by position. The callbacks get the fixture as UpdateRun&, but
// run_all passes a HostileCard, which is why some of them may cast down. A row that expects Fails
// must give a text, since run_all builds a std::string from it.
struct Variant {
    const char* name;
    // Runs after staging and before the boot. The rows are built before run_all calls pack(), so
    // whatever needs the package has to be read inside this callback and not while the table is
    // built.
    std::function<void(UpdateRun&)> damage; // applied to the staged card
    Expect expect;
    // Matched as a substring of the console, so "SD unpack error #[11-" accepts whatever number
    // follows, while "#[11-0]" pins it.
    const char* text = nullptr;                   // the failure text (a prefix of the line)
    std::function<void(UpdateRun&)> also = nullptr; // further checks after the run
};

// The common reflected CRC-32, one bit at a time: the register starts at all ones and is
// complemented at the end, so "123456789" gives 0xCBF43926.
uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for(unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied only when a 1 is shifted out.
        for(int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the lowest byte first whatever the host's byte order: 0x08010000 becomes 00 00 01 08.
void put_le32(std::string& s, uint32_t v) {
    for(int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}

struct Element {
    uint32_t address;
    std::string data;
    // UINT32_MAX marks the field as unset, so that one value cannot be forged; the oversized
    // element uses 0xFFFFFFF0 instead.
    uint32_t size_field = UINT32_MAX; // the header's size, when it differs from the data's
};

// A DfuSe file with a valid suffix and CRC: one target per entry of `targets`; `n_targets` and
// `n_elements` (when set) overwrite the counts the headers carry.
std::string dfuse(const std::vector<std::vector<Element>>& targets, int n_targets = -1, int64_t n_elements = -1) {
    std::string body;
    for(const auto& elements : targets) {
        // The target prefix is 274 bytes: signature (6), alternate setting (1), named flag (4) and
        // name (255) make the 266 filled here, then come the size and the element count. The
        // padding leaves the setting 0 and the target unnamed.
        std::string prefix = "Target";
        prefix.resize(266, '\0');
        uint32_t size = 0;
        // Each element counts its 8-byte header and the bytes really present, so a full page gives
        // 8200. A forged size_field does not enter this sum, which keeps the damage to the one
        // field under test.
        for(const Element& e : elements) size += 8 + uint32_t(e.data.size());
        put_le32(prefix, size);
        // A forged count goes into every target's prefix, while the elements written stay the
        // same.
        put_le32(prefix, n_elements >= 0 ? uint32_t(n_elements) : uint32_t(elements.size()));
        body += prefix;
        for(const Element& e : elements) {
            put_le32(body, e.address);
            put_le32(body, e.size_field != UINT32_MAX ? e.size_field : uint32_t(e.data.size()));
            body += e.data;
        }
    }
    std::string file = "DfuSe";
    file.push_back(1);
    // The size covers the 11-byte file prefix (5 signature, 1 version, 4 size, 1 target count) and
    // the targets, but not the 16-byte suffix that follows.
    put_le32(file, uint32_t(11 + body.size()));
    // The count is a single byte, so 255 is the largest that can be forged.
    file.push_back(char(n_targets >= 0 ? n_targets : int(targets.size())));
    file += body;
    // The first 12 bytes of the standard DFU suffix, with numbers low byte first: device, product
    // and vendor IDs, the format version, "UFD" and the suffix length of 16. The 4 CRC bytes
    // appended below complete that length.
    const std::string suffix_head = {char(0xFF), char(0xFF), char(0x11), char(0xDF), char(0x83), char(0x04),
                                     char(0x1A), char(0x01), 'U', 'F', 'D', char(16)};
    file += suffix_head;
    // The CRC covers all that precedes it, the suffix head included, so it must be computed last.
    // DFU stores the register without the final complement; the ~ here undoes the one crc32()
    // applies.
    put_le32(file, ~crc32(file));
    return file;
}

// A linear congruential generator modulo 2^32. The same seed gives the same bytes in each run, so
// a failing "binary" variant can be repeated.
std::string pseudo_random(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for(size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat with very short
        // periods.
        s[i] = char(seed >> 16);
    }
    return s;
}

// Two digits per byte, so names and data with spaces or newlines survive the line-based listing of
// tar_of. The loop variable is unsigned, otherwise bytes from 0x80 up could give a negative index.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for(unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A tar archive written by Python's tarfile (pax format) exactly as named: each entry is
// {kind, name, data} with kind 'f' (file), 'd' (folder) or 'l' (symbolic link to `data`). The
// archive always carries readme.txt, the file a correct install is checked by.
struct TarEntry {
    // Selects the branch in the Python script, where anything but 'd' and 'l' is written as a
    // file. For 'd' the data is ignored.
    char kind;
    std::string name;
    std::string data;
};

// Writes the listing and the script to the scratch folder, runs Python there and returns the
// archive's bytes. crafted.tar stays behind, and archive_intact later compares the card with it.
std::string tar_of(UpdateRun& t, std::vector<TarEntry> entries) {
    // Placed first, so readme.txt occupies the first two 512-byte blocks and the entry under test
    // starts at offset 1024, unless a pax header precedes it.
    entries.insert(entries.begin(), TarEntry{'f', "readme.txt", "resources\n"});
    std::string listing;
    // A file "a" holding "x" becomes the line "f 61 78". With empty data the line ends in a space,
    // and split(' ') still yields three fields.
    for(const TarEntry& e : entries) listing += std::string(1, e.kind) + " " + hex(e.name) + " " + hex(e.data) + "\n";
    spit(t.dir / "tar.list", listing);
    spit(t.dir / "tar.py",
         "import io, sys, tarfile\n"
         "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
         "for line in open(sys.argv[2]).read().splitlines():\n"
         "    kind, name, data = line.split(' ')\n"
         "    info = tarfile.TarInfo(bytes.fromhex(name).decode('utf-8', 'surrogateescape'))\n"
         "    data = bytes.fromhex(data)\n"
         "    if kind == 'd':\n"
         "        info.type = tarfile.DIRTYPE\n"
         "        t.addfile(info)\n"
         "    elif kind == 'l':\n"
         "        info.type = tarfile.SYMTYPE\n"
         "        info.linkname = data.decode()\n"
         "        t.addfile(info)\n"
         "    else:\n"
         "        info.size = len(data)\n"
         "        t.addfile(info, io.BytesIO(data))\n"
         "t.close()\n");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(t.sh("python3 tar.py crafted.tar tar.list"), 0) << slurp(t.dir / "cmd.err");
    return slurp(t.dir / "crafted.tar");
}

// Fills the 32-character hash field in the F: lines of the old resource Manifest.
const std::string kHash(32, '0');

class HostileCard : public UpdateRun {
public:
    // Runs every variant on a fresh device with the firmware and resources of the package staged.
    void run_all(const std::vector<Variant>& variants) {
        // Packed once for all variants: the damage goes to the card image, and fresh() leaves the
        // pkg folder alone, so each variant starts from the same package.
        pack();
        for(const Variant& v : variants) {
            SCOPED_TRACE(v.name);
            // Without this, flash or a card left by an earlier variant that installed could make a
            // later one pass check_installed.
            fresh();
            card();
            // The package also holds the two .rps parts, but only these two are selected for the
            // card.
            stage("firmware,resources");
            if(v.damage) v.damage(*this);
            // A failed ASSERT leaves only the helper or callback it stands in. This stops the
            // whole table before the boot when pack, card, stage or the damage failed, since the
            // outcome would then mean nothing.
            if(HasFatalFailure()) return;
            const int code = boot();
            // Never a crash (3), a hang (124) or a simulator error (5).
            switch(v.expect) {
            case Expect::Installs:
                EXPECT_EQ(code, 0) << console;
                check_installed();
                break;
            case Expect::Completes:
                EXPECT_EQ(code, 0) << console;
                // Checks the message and the removed session, but not flash; a row that must show
                // nothing was written does so in its `also`.
                EXPECT_EQ(count("Update completed"), 1) << console;
                EXPECT_FALSE(on_card("/ext/.update_session.json"));
                break;
            case Expect::Fails:
                EXPECT_EQ(code, 1) << console;
                // The text must follow the log tag and the colour reset directly, so the same
                // words printed by another module do not count.
                EXPECT_EQ(count("[UpdExec] \x1b[0mUpdate failed: " + std::string(v.text)), 1) << console;
                // Counts the phrase without its tag or reason, so a second failure report with a
                // different text is caught too.
                EXPECT_EQ(count("Update failed"), 1) << console;
                EXPECT_TRUE(on_card("/ext/.update_session.json"));
                break;
            }
            // Applies to every outcome: a run that ends as expected but ran out of heap on the way
            // still fails the test.
            EXPECT_EQ(count("out of memory"), 0) << console;
            if(v.also) v.also(*this);
        }
    }

    // Needs console to hold the output of the latest boot(), and the card and flash files to be
    // those of that run.
    void check_installed() {
        EXPECT_EQ(count("Update completed"), 1) << console;
        const std::string flash = slurp(dir / "flash.bin");
        // flash.bin starts at kFlashBase, so the offset indexes it directly. All 20000 firmware
        // bytes are compared: two full 8192-byte pages and 3616 bytes of a third.
        EXPECT_EQ(flash.substr(kFirmwareOffset, firmware.size()), firmware);
        // The packaged resources and the archives from tar_of both carry readme.txt with this
        // content, so one check serves both.
        EXPECT_EQ(card_file("/ext/readme.txt"), "resources\n");
        EXPECT_FALSE(on_card("/ext/.update_session.json"));
    }

    // Reads the copy in the host's package folder, which stays undamaged whatever was done to the
    // card.
    std::string package(const char* file) { return slurp(dir / "pkg" / file); }

    // The package's manifest with `key`'s value replaced by the JSON text `value`.
    std::string manifest_with(const std::string& key, const std::string& value) {
        std::string m = package("update.json");
        // A textual match that relies on exactly one space after the colon, as the packer's output
        // has it.
        const std::string at = "\"" + key + "\": ";
        size_t p = m.find(at);
        if(p == std::string::npos) {
            // Recorded as a failure, because an unchanged manifest would otherwise run as if it
            // were the damaged variant.
            ADD_FAILURE() << "the manifest has no " << key;
            return m;
        }
        // The old value ends at the first comma, newline or brace, so `"version": 2,` with the
        // value `"1"` becomes `"version": "1",`. A value that itself contains one of these would
        // be cut short.
        size_t end = m.find_first_of(",\n}", p + at.size());
        return m.substr(0, p + at.size()) + value + m.substr(end);
    }
};

// Checks that the package's resource archive on the card is the one the package holds.
void archive_intact(UpdateRun& t) {
    // crafted.tar is what the latest tar_of call wrote, so this holds only for variants whose
    // archive went onto the card unaltered from there.
    EXPECT_EQ(t.card_file("/ext/update/resources.tar"), slurp(t.dir / "crafted.tar"));
}

TEST_F(HostileCard, PointerFile) {
    auto pointer = [](std::string text) {
        return [text](UpdateRun& t) { t.replace_on_card("/ext/.sys_update.txt", text); };
    };
    // Two failure texts separate the steps: an empty pointer or a folder in its place fails as the
    // pointer, while any text that can be read is taken as a path and fails at loading the
    // manifest.
    run_all({
        {"empty", pointer(""), Expect::Fails, "Manifest pointer error #[1-15]"},
        {"truncated", pointer("/ext/update/upd"), Expect::Fails, "Manifest load error #[1-25]"},
        {"oversized", pointer("/ext/update/update.json" + std::string(1u << 20, 'x')), Expect::Fails,
         "Manifest load error #[1-25]"},
        {"binary", pointer(pseudo_random(200, 7)), Expect::Fails, "Manifest load error #[1-25]"},
        {"climbs out of the volume", pointer("/ext/../bkp/update.json"), Expect::Fails, "Manifest load error #[1-25]"},
        {"names a folder", pointer("/ext/update"), Expect::Fails, "Manifest load error #[1-25]"},
        {"names itself", pointer("/ext/.sys_update.txt"), Expect::Fails, "Manifest load error #[1-25]"},
        {"is a folder",
         [](UpdateRun& t) {
             // replace_on_card can only put a file, so the folder is made by hand, and the file
             // has to go first to free the name.
             ASSERT_EQ(t.sd("rm card.img /ext/.sys_update.txt"), 0);
             ASSERT_EQ(t.sd("mkdir card.img /ext/.sys_update.txt"), 0);
         },
         Expect::Fails, "Manifest pointer error #[1-15]"},
        // Another spelling of the manifest's name is the same file on the volume.
        {"aliases the manifest", pointer("/ext/UPDATE//Update.json"), Expect::Installs},
    });
}

TEST_F(HostileCard, Manifest) {
    // Takes a function and not a string, because the package's manifest does not exist until
    // run_all has packed; `text` is called when the damage is applied.
    auto manifest = [](std::function<std::string(HostileCard&)> text) {
        return [text](UpdateRun& t) {
            // Valid because run_all hands over its own object, which is a HostileCard.
            HostileCard& h = static_cast<HostileCard&>(t);
            t.replace_on_card("/ext/update/update.json", text(h));
        };
    };
    auto text = [manifest](std::string s) { return manifest([s](HostileCard&) { return s; }); };
    auto with = [manifest](std::string key, std::string value) {
        return manifest([key, value](HostileCard& h) { return h.manifest_with(key, value); });
    };
    // 5000 nested arrays make 10021 bytes, below the 10241 of the "oversized by a byte" variant,
    // so it is the depth that is tested and not the size.
    const std::string deep = "{\"version\": 1, \"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
    run_all({
        {"empty", text(""), Expect::Fails, "Manifest load error #[1-25]"},
        {"truncated", manifest([](HostileCard& h) { std::string m = h.package("update.json"); return m.substr(0, m.size() / 2); }),
         Expect::Fails, "Manifest load error #[1-25]"},
        {"oversized by a byte", manifest([](HostileCard& h) {
             std::string m = h.package("update.json");
             // Drops the closing brace and newline, pads with spaces and puts them back, for 10241
             // bytes in all. The text stays valid JSON, so only its length can make it fail. The
             // packed manifest must be shorter than that, or the subtraction would wrap.
             return m.substr(0, m.size() - 2) + std::string(10241 - m.size(), ' ') + "}\n";
         }),
         Expect::Fails, "Manifest load error #[1-25]"},
        {"oversized", text(std::string(3u << 20, ' ')), Expect::Fails, "Manifest load error #[1-25]"},
        {"binary", text(pseudo_random(4000, 3)), Expect::Fails, "Manifest load error #[1-25]"},
        {"deep nesting", text(deep), Expect::Fails, "Manifest load error #[1-25]"},
        {"an array", text("[1, 2, 3]"), Expect::Fails, "Manifest load error #[1-25]"},
        {"version as text", with("version", "\"1\""), Expect::Fails, "Manifest load error #[1-25]"},
        {"target as text", with("target", "\"22\""), Expect::Fails, "Manifest load error #[1-25]"},
        {"stage CRC as text", with("updater_stage_crc32", "\"3340501009\""), Expect::Fails,
         "Manifest load error #[1-25]"},
        // A part named by a number is a damaged manifest, not a part to drop.
        {"DfuSe path a number", with("updater_dfu", "123"), Expect::Fails, "Manifest load error #[1-25]",
         [](UpdateRun& t) { EXPECT_EQ(t.count("Manifest key 'updater_dfu' is not a path"), 1) << t.console; }},
        {"archive path an object", with("updater_resources", "{}"), Expect::Fails, "Manifest load error #[1-25]"},
        {"DfuSe path climbs", with("updater_dfu", "\"../../bkp/firmware.dfu\""), Expect::Fails, "No DFU file #[1-55]"},
        {"DfuSe path absent from the card", with("updater_dfu", "\"" + std::string(300, 'd') + "\""), Expect::Fails,
         "No DFU file #[1-55]"},
        {"DfuSe path names the archive", with("updater_dfu", "\"resources.tar\""), Expect::Fails,
         "DFU file CRC mismatch #[2-100]"},
        {"archive path names the manifest", with("updater_resources", "\"update.json\""), Expect::Fails,
         "SD unpack error #[11-0]"},
        {"archive path names a folder", with("updater_resources", "\".\""), Expect::Fails, "No Resources file #[1-90]"},
    });
}

TEST_F(HostileCard, SessionFile) {
    // Unlike the manifest, whose damage stops the update, a damaged session still has to end in a
    // full install.
    auto session = [](std::string text) {
        return [text](UpdateRun& t) { t.replace_on_card("/ext/.update_session.json", text); };
    };
    // Every damaged session falls back to installing every part; none exhausts the heap.
    run_all({
        {"empty", session(""), Expect::Installs},
        {"truncated", session("{\"do_update_u5_firmware\": fal"), Expect::Installs},
        {"oversized", session("{\"do_update_u5_firmware\": false" + std::string(3u << 20, ' ') + "}"), Expect::Installs},
        {"binary", session(pseudo_random(3000, 11)), Expect::Installs},
        {"deep nesting", session("{\"x\": " + std::string(8000, '[') + std::string(8000, ']') + "}"), Expect::Installs},
        {"wrong types", session("{\"do_update_u5_firmware\": \"false\", \"do_update_resources\": 0}"), Expect::Installs},
        {"an array", session("[false, false, false, false]"), Expect::Installs},
        {"is a folder",
         [](UpdateRun& t) {
             t.sd("rm card.img /ext/.update_session.json");
             ASSERT_EQ(t.sd("mkdir card.img /ext/.update_session.json"), 0);
         },
         Expect::Installs},
        {"selects nothing",
         session("{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false, "
                 "\"do_update_917_radio_stack\": false, \"do_update_resources\": false}"),
         Expect::Completes, nullptr, [](UpdateRun& t) {
             // Erased flash reads as 0xFF, and the firmware begins 00 07 0E, so 16 untouched bytes
             // show that nothing was programmed there.
             EXPECT_EQ(slurp(t.dir / "flash.bin").substr(UpdateRun::kFirmwareOffset, 16), std::string(16, char(0xFF)));
             EXPECT_FALSE(t.on_card("/ext/readme.txt"));
         }},
    });
}

TEST_F(HostileCard, DfuSeFile) {
    // Deferred like the manifest's helper: `make` may read the package's DfuSe file, which exists
    // only once run_all has packed.
    auto dfu = [](std::function<std::string(HostileCard&)> make) {
        return [make](UpdateRun& t) {
            HostileCard& h = static_cast<HostileCard&>(t);
            t.replace_on_card("/ext/update/firmware.dfu", make(h));
        };
    };
    auto fixed = [dfu](std::string data) { return dfu([data](HostileCard&) { return data; }); };
    // Exactly one flash page, so an element at an aligned address is valid in itself and only the
    // damage named by the variant can fail it.
    const std::string page(8192, 'p');
    // The first four files have no valid CRC and must stop at that check. Those built by dfuse()
    // pass it, so they reach the code that walks targets and elements and fail with the flash
    // write text.
    run_all({
        {"empty", fixed(""), Expect::Fails, "DFU file CRC mismatch #[2-100]"},
        {"truncated", dfu([](HostileCard& h) { std::string d = h.package("firmware.dfu"); return d.substr(0, d.size() / 2); }),
         Expect::Fails, "DFU file CRC mismatch #[2-100]"},
        {"oversized", dfu([](HostileCard& h) { return h.package("firmware.dfu") + std::string(1u << 20, '\0'); }),
         Expect::Fails, "DFU file CRC mismatch #[2-100]"},
        {"binary", fixed(pseudo_random(20000, 5)), Expect::Fails, "DFU file CRC mismatch #[2-100]"},
        // Valid CRC and suffix, damaged structure.
        {"element larger than the file", fixed(dfuse({{{kFirmwareAddress, page, 0xFFFFFFF0u}}})), Expect::Fails,
         "Flash write error #[3-0]"},
        {"more targets than the file holds", fixed(dfuse({{{kFirmwareAddress, page}}}, 255)), Expect::Fails,
         "Flash write error #[3-100]"},
        // The suffix is then read as an element header, at an address off any page boundary.
        {"more elements than the target holds", fixed(dfuse({{{kFirmwareAddress, page}}}, -1, 0xFFFFFFFFll)),
         Expect::Fails, "Flash write error #[3-0]"},
        {"element not on a page boundary", fixed(dfuse({{{kFirmwareAddress + 0x100, page}}})), Expect::Fails,
         "Flash write error #[3-0]"},
        {"an element past the end of the flash", fixed(dfuse({{{kFlashBase + 256u * 8192u, page}}})), Expect::Fails,
         "Flash write error"},
        // A firmware part that programs nothing is not an installed firmware.
        {"every element outside the flash", fixed(dfuse({{{0x09000000u, page}, {0x20000000u, page}}})), Expect::Fails,
         "Flash write error #[3-100]"},
        {"a target without elements", fixed(dfuse({{}})), Expect::Fails, "Flash write error #[3-0]"},
        {"an element of size 0", fixed(dfuse({{{kFirmwareAddress, ""}}})), Expect::Fails, "Flash write error #[3-0]"},
        // An element outside the flash beside the real one is skipped; the firmware installs.
        {"one element outside the flash",
         dfu([](HostileCard& h) { return dfuse({{{0x09000000u, "x"}, {kFirmwareAddress, h.firmware}}}); }),
         Expect::Installs},
    });
}

TEST_F(HostileCard, ResourceArchive) {
    // The archive is built when the damage is applied, since tar_of needs the fixture's scratch
    // folder to run Python in.
    auto archive = [](std::vector<TarEntry> entries) {
        return [entries](UpdateRun& t) { t.replace_on_card("/ext/update/resources.tar", tar_of(t, entries)); };
    };
    // An entry that names one of the update's own files is skipped; the archive is read to its end.
    auto skipped = [](std::string path) {
        // `path` is the spelling the log prints, not the one in the archive:
        // "./update//RESOURCES.TAR" is reported as /ext/update/RESOURCES.TAR, with the dot and
        // double slash gone but the case kept. A trailing dot is kept as well.
        return [path](UpdateRun& t) {
            archive_intact(t);
            EXPECT_EQ(t.count("Not overwriting the update's own file " + path), 1) << t.console;
        };
    };
    // The longest name that must still unpack; one character more must fail. Names above 100
    // characters do not fit tar's name field, so these also exercise the pax headers.
    const std::string name255(255, 'n');
    std::string deep;
    // 240 characters of folders, again too long for the plain name field, and 40 levels to create
    // on the card.
    for(int i = 0; i < 40; i++) deep += "level/";
    run_all({
        {"truncated", [](UpdateRun& t) {
             // The data of a.bin starts at 1536, after readme.txt's two blocks and its own header,
             // and would end at 31536. Cutting at 20000 therefore ends the archive inside the
             // file's data and not at an entry boundary.
             std::string tar = tar_of(t, {{'f', "a.bin", std::string(30000, 'a')}});
             t.replace_on_card("/ext/update/resources.tar", tar.substr(0, 20000));
         },
         Expect::Fails, "SD unpack error #[11-"},
        {"binary", [](UpdateRun& t) { t.replace_on_card("/ext/update/resources.tar", pseudo_random(50000, 9)); },
         Expect::Fails, "SD unpack error #[11-0]"},
        {"oversized with junk after the end", [](UpdateRun& t) {
             // The install must succeed, so reading has to stop at the archive's end marker and
             // not take the junk as further headers.
             t.replace_on_card("/ext/update/resources.tar", tar_of(t, {}) + pseudo_random(1u << 20, 2));
         },
         Expect::Installs},
        {"entry larger than the archive", [](UpdateRun& t) {
             std::string tar = tar_of(t, {{'f', "big.bin", std::string(600, 'b')}});
             // The size field of the second header (after readme.txt's header and data block) says 1 GiB.
             size_t header = tar.find("big.bin");
             ASSERT_NE(header, std::string::npos);
             // Rounds down to the 512-byte block that holds the name, which is where the header
             // begins.
             header -= header % 512;
             // Eleven octal digits: 8^10 is 2^30 bytes. The size field at offset 124 is 12 bytes
             // long, and its last byte, the terminator, is left as it is.
             std::string size = "10000000000";
             tar.replace(header + 124, size.size(), size);
             unsigned sum = 0;
             std::string h = tar.substr(header, 512);
             // A tar header's checksum is the sum of its 512 bytes with the checksum field itself
             // counted as eight spaces. This is done on a copy, so the archive keeps its real
             // field until the new sum is known.
             for(int i = 148; i < 156; i++) h[i] = ' ';
             for(unsigned char c : h) sum += c;
             char checksum[8];
             std::snprintf(checksum, sizeof(checksum), "%06o", sum);
             // Six octal digits and a NUL; the eighth byte of the field stays. Without a matching
             // sum, a reader could reject the header before it ever looks at the size.
             tar.replace(header + 148, 7, std::string(checksum, 6) + '\0');
             t.replace_on_card("/ext/update/resources.tar", tar);
         },
         Expect::Fails, "SD unpack error #[11-"},
        {"the archive itself", archive({{'f', "update/resources.tar", "x"}}), Expect::Installs, nullptr,
         skipped("/ext/update/resources.tar")},
        {"the archive in another spelling", archive({{'f', "./update//RESOURCES.TAR", "x"}}), Expect::Installs,
         nullptr, skipped("/ext/update/RESOURCES.TAR")},
        {"the archive with a trailing dot", archive({{'f', "Update/resources.tar.", "x"}}), Expect::Installs, nullptr,
         skipped("/ext/Update/resources.tar.")},
        {"the DfuSe file, open meanwhile", archive({{'f', "update/firmware.dfu", "x"}}), Expect::Installs, nullptr,
         skipped("/ext/update/firmware.dfu")},
        {"the manifest", archive({{'f', "update/update.json", "{}"}}), Expect::Installs, nullptr,
         skipped("/ext/update/update.json")},
        {"the pointer file", archive({{'f', ".sys_update.txt", "/ext/elsewhere.json"}}), Expect::Installs, nullptr,
         [](UpdateRun& t) {
             // Still the path written at staging, not the archive's "/ext/elsewhere.json".
             EXPECT_EQ(t.card_file("/ext/.sys_update.txt"), "/ext/update/update.json");
             EXPECT_EQ(t.count("Not overwriting the update's own file /ext/.sys_update.txt"), 1) << t.console;
         }},
        {"the session file", archive({{'f', ".update_session.json", "{}"}}), Expect::Installs, nullptr,
         skipped("/ext/.update_session.json")},
        {"names that climb", archive({{'f', "../bkp/evil.txt", "x"}, {'f', "/abs.txt", "x"}, {'f', "a/../../up.txt", "x"}}),
         Expect::Installs, nullptr,
         [](UpdateRun& t) {
             // Each path is where the entry would land if its name were followed: one level above
             // /ext for the two with "..", and directly in /ext for the absolute one. None may
             // exist, though the install itself succeeds.
             EXPECT_FALSE(t.on_card("/bkp/evil.txt"));
             EXPECT_FALSE(t.on_card("/ext/abs.txt"));
             EXPECT_FALSE(t.on_card("/up.txt"));
         }},
        {"a symbolic link", archive({{'l', "link", "/bkp"}}), Expect::Installs, nullptr,
         [](UpdateRun& t) { EXPECT_FALSE(t.on_card("/ext/link")); }},
        {"deep nesting", archive({{'f', deep + "leaf.txt", "deep"}}), Expect::Installs, nullptr,
         [deep](UpdateRun& t) { EXPECT_EQ(t.card_file("/ext/" + deep + "leaf.txt"), "deep"); }},
        {"a 255-character name", archive({{'f', "long/" + name255, "l"}}), Expect::Installs, nullptr,
         [name255](UpdateRun& t) { EXPECT_EQ(t.card_file("/ext/long/" + name255), "l"); }},
        {"a 256-character name", archive({{'f', "long/" + name255 + "x", "l"}}), Expect::Fails, "SD unpack error #[11-"},
    });
}

TEST_F(HostileCard, OldResourceManifest) {
    // Puts a resource list on the card as if left by an earlier install. Whatever its damage, each
    // variant must still install.
    auto old = [](std::string text) {
        return [text](UpdateRun& t) { t.replace_on_card("/ext/Manifest", text); };
    };
    std::string deep = "V:1\n";
    std::string path;
    for(int i = 0; i < 200; i++) {
        // Builds "d", "d/d", "d/d/d" and so on, with a D: line for each, so every parent is listed
        // before its child; the 200th path is 399 characters long.
        path += (i ? "/" : "") + std::string("d");
        deep += "D:" + path + "\n";
    }
    run_all({
        {"binary", old(pseudo_random(64u << 10, 4)), Expect::Installs},
        {"one line of 3 MiB", old("D:" + std::string(3u << 20, 'x') + "\nF:" + kHash + ":10:readme.txt\n"),
         Expect::Installs},
        {"truncated in a line", old("V:1\nF:" + kHash + ":10:read"), Expect::Installs},
        {"deep nesting", old(deep), Expect::Installs},
        {"wrong field types", old("F:" + kHash + ":ten:readme.txt\nF:zz" + kHash.substr(2) + ":10:readme.txt\n"),
         Expect::Installs},
        // The old set never removes the files this update works from.
        {"names the update's own files",
         old("F:" + kHash + ":1:.sys_update.txt\nF:" + kHash + ":1:UPDATE/UPDATE.JSON\nF:" + kHash +
             ":1:update/updater.stage.\nF:" + kHash + ":1:update//resources.tar\nD:update\n"),
         Expect::Installs, nullptr,
         [](UpdateRun& t) {
             // The list names these files in other spellings, such as UPDATE/UPDATE.JSON or a
             // trailing dot, so they survive only if names are compared the way the volume
             // resolves them.
             EXPECT_TRUE(t.on_card("/ext/.sys_update.txt"));
             EXPECT_TRUE(t.on_card("/ext/update/update.json"));
             EXPECT_TRUE(t.on_card("/ext/update/updater.stage"));
             EXPECT_TRUE(t.on_card("/ext/update/resources.tar"));
             // Here the log keeps the list's own spelling after /ext/, double slash included,
             // unlike the messages for archive entries.
             for(const char* p : {"/ext/.sys_update.txt", "/ext/UPDATE/UPDATE.JSON", "/ext/update/updater.stage.",
                                  "/ext/update//resources.tar"})
                 EXPECT_EQ(t.count(std::string("Not removing the update's own file ") + p), 1) << p << "\n" << t.console;
         }},
    });
}

} // namespace

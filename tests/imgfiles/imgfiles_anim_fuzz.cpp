// Fuzz entry point: any bytes as an animation file, opened with and without the internal
// picture, played for a few dozen frames through sections.
#include <lib/anim_file/anim_file.h>
#include <tools/host_core/host_core.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the file is seen by the sanitizer.
    std::vector<uint8_t> file(data, data + size);
    for(AnimFileOption option : {AnimFileOptionNone, AnimFileOptionIntermediateInternalBuffer}) {
        AnimFile* anim = anim_file_alloc_from_memory(file.data(), file.size(), option);
        if(!anim) continue;
        AnimFileInfo info;
        anim_file_info(&info, anim);
        std::vector<uint8_t> picture(info.width * info.height * 4);
        // Cropped on the second pass, as a player narrower than the animation does.
        size_t w = option ? info.width : info.width / 2 + (info.width & 1);
        anim_file_set_out_buf(anim, w, info.height, picture.data());
        anim_file_set_section(anim, AnimFilePlayFlagLoop, "default");
        AnimFileFrameInfo fi;
        for(int i = 0; i < 40; i++) {
            if(i == 10) anim_file_set_section(anim, AnimFilePlayFlagFinishCurrent, "a");
            anim_file_frame(&fi, anim);
        }
        anim_file_free(anim);
    }
    host_core_log_take();
    return 0;
}

// Reads a calibration file through the storage API; the checks are power_bat_cal's.
#include <applications/services/power/power_service/power_bat_cal.h>
#include <applications/services/storage/storage.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>

// Turns a path into a heap calibration, or null when a step fails. The outer function owns the
// storage record and the file object, so the inner reader can return early at a failed check
// without releasing them. The header is read first because it decides how many bytes of rows must
// follow.
#define TAG "PowerSoc"

static PowerBatCalibration* power_bat_cal_read(File* file, const char* path) {
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VELK_LOG_E(TAG, "Failed to open file: %s", path);
        return NULL;
    }
    uint8_t head[POWER_BAT_CAL_HEADER_SIZE];
    size_t got = storage_file_read(file, head, sizeof(head));
    PowerBatCalHeader header;
    // The count really read goes to the parser, so a file shorter than a header is judged by its
    // valid bytes alone.
    if(!power_bat_cal_parse_header(path, head, got, &header)) return NULL;
    size_t size = power_bat_cal_curves_size(&header);
    // A header that claims more rows than the file holds is refused before anything is allocated.
    if(storage_file_size(file) < POWER_BAT_CAL_HEADER_SIZE + size) {
        VELK_LOG_E(TAG, "Incomplete curves: %s", path);
        return NULL;
    }
    uint8_t* curves = (uint8_t*)velk_malloc(size);
    PowerBatCalibration* cal = NULL;
    if(storage_file_read(file, curves, size) == size) {
        cal = power_bat_cal_make(&header, curves);
    } else {
        VELK_LOG_E(TAG, "Incomplete curves: %s", path);
    }
    // The calibration holds its own copy of the rows, so this buffer goes on both paths.
    velk_free(curves);
    return cal;
}

PowerBatCalibration* power_load_bat_calibration(const char* path) {
    velk_check(path);
    Storage* storage = (Storage*)velk_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    PowerBatCalibration* cal = power_bat_cal_read(file, path);
    storage_file_free(file);
    velk_record_close(RECORD_STORAGE);
    return cal;
}

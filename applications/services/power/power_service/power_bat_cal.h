// Battery charge from voltage and current: a calibration holds one voltage curve per current
// bucket, each giving the battery voltage at evenly spaced charge levels. The built-in
// calibration serves until a factory file ("qvtbcal", version 0) is loaded. Log tag "PowerSoc".
//
// Row encoding (P + 4 bytes, little-endian): points 0 and 1 as uint16 mV, points 2 ... P - 3 as
// signed 8-bit differences to the previous point, points P - 2 and P - 1 as uint16 mV. Point i
// stands for trunc(i x (100 / (P - 1))) percent; row b for the current
// (b - h) x current_range / h mA with h = floor(C / 2).
//
// File: a 16-byte header (signature "qvtbcal", version 0, tolerance, current_range,
// percent_points P, current_points C, each uint16 after the version byte) and C rows. Bytes after
// the rows are ignored.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_BAT_CAL_HEADER_SIZE 16
// Bounds of a loaded calibration: a charge level per percent at most, and as many buckets.
#define POWER_BAT_CAL_POINTS_MAX 101
#define POWER_BAT_CAL_CURRENTS_MAX 101

typedef struct {
    uint8_t* curves; // current_points rows of percent_points + 4 bytes
    uint16_t percent_points; // P, at least 4
    uint16_t current_points; // C, at least 1
    uint16_t current_range; // mA, at least 1
    uint16_t tolerance; // percent, for the trace line only
    bool is_in_flash; // the built-in calibration: never freed
} PowerBatCalibration;

typedef struct {
    char signature[7];
    uint8_t version;
    uint16_t tolerance;
    uint16_t current_range;
    uint16_t percent_points;
    uint16_t current_points;
} PowerBatCalHeader;

PowerBatCalibration* power_get_crude_calibration(void);

// Decodes and checks a header; on failure logs the reason (naming `name`) and returns false.
bool power_bat_cal_parse_header(const char* name, const uint8_t* data, size_t size, PowerBatCalHeader* header);
// Size of the rows a checked header declares.
size_t power_bat_cal_curves_size(const PowerBatCalHeader* header);
// A heap calibration from a checked header and its rows (copied).
PowerBatCalibration* power_bat_cal_make(const PowerBatCalHeader* header, const uint8_t* curves);
// A whole file in memory: header, checks and rows; null (with a log line) when refused.
PowerBatCalibration* power_bat_cal_from_bytes(const char* name, const uint8_t* data, size_t size);
// Frees a loaded calibration; the built-in one is left alone.
void power_bat_cal_free(PowerBatCalibration* cal);
// Reads a calibration file through storage. Null (logged) when it is missing or malformed.
PowerBatCalibration* power_load_bat_calibration(const char* path);
// Where the service gets a calibration file from: the storage service sits above the power
// service, so the service's entry (power_srv_app) installs the storage reader before the service
// runs. Without one, every load is refused and the crude calibration stays.
typedef PowerBatCalibration* (*PowerBatCalLoader)(const char* path);
void power_set_bat_cal_loader(PowerBatCalLoader loader);

// Decodes point `index` of row `row`, mV.
int32_t power_bat_cal_point(const PowerBatCalibration* cal, uint16_t row, uint16_t index);
// Charge in percent (0 ... 100) for a battery voltage and current (positive while charging).
uint8_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv, int32_t current_ma);

#ifdef __cplusplus
}
#endif

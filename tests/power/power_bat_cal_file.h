// Calibration files for the tests: rows of P points from 3000 mV (+100 mV per bucket) rising by
// 100 mV per point, with a last point 600 mV above the one before.
#pragma once

#include <cstdint>
#include <vector>

inline void bat_cal_put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x & 0xFF));
    v.push_back(uint8_t(x >> 8));
}

inline std::vector<uint8_t> bat_cal_header(uint16_t tolerance, uint16_t points, uint16_t range, uint16_t currents) {
    std::vector<uint8_t> v = {'q', 'v', 't', 'b', 'c', 'a', 'l', 0};
    bat_cal_put16(v, tolerance);
    bat_cal_put16(v, range);
    bat_cal_put16(v, points);
    bat_cal_put16(v, currents);
    return v;
}

inline std::vector<uint8_t> bat_cal_file(uint16_t tolerance, uint16_t points, uint16_t range, uint16_t currents) {
    std::vector<uint8_t> v = bat_cal_header(tolerance, points, range, currents);
    for(uint16_t b = 0; b < currents; b++) {
        uint16_t base = uint16_t(3000 + 100 * b);
        std::vector<uint16_t> p = {base, uint16_t(base + 100)};
        for(uint16_t i = 2; i + 1 < points; i++) p.push_back(uint16_t(p.back() + 100));
        p.push_back(uint16_t(p.back() + 600));
        if(points < 4) p.resize(points);
        bat_cal_put16(v, p[0]);
        bat_cal_put16(v, p[1]);
        for(uint16_t i = 2; i + 2 < points; i++) v.push_back(uint8_t(int8_t(p[i] - p[i - 1])));
        if(points >= 4) {
            bat_cal_put16(v, p[points - 2]);
            bat_cal_put16(v, p[points - 1]);
        }
    }
    return v;
}

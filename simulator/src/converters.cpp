// The converters' parameters, start and stop: SET_/GET_ADC_PARS and SET_/GET_DAC_PARS check
// and apply a configuration, START_/STOP_ADC and START_/STOP_DAC switch the engines (in
// engines.cpp) on and off.
#include "module.h"
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace m24sim {

// Returns the parameters as stored, so after SetAdcPars the rate is the one really used, not the
// one requested.
bool Module::GetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

// All checks come before the first write, so a refused call leaves both the stored parameters and
// the caller's structure unchanged.
bool Module::SetAdcPars(ADC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    // StartAdc derives the usable FIFO depth and the loopback flag from these parameters; a change
    // during a run would leave them stale.
    if (adcRunning_) return Fail(err, ERROR_NOT_READY, "ADC parameters cannot change while the ADC runs (STOP_ADC first)");
    if (pars->ChannelCount < 1 || pars->ChannelCount > 128) {
        return Fail(err, ERROR_INVALID_PARAMETER, "ChannelCount " + std::to_string(pars->ChannelCount) + " out of range 1..128");
    }
    if (pars->ChannelCount > adcFifo_.size()) {
        return Fail(err, ERROR_INVALID_PARAMETER, "ChannelCount " + std::to_string(pars->ChannelCount) +
                                                      " exceeds the ADC FIFO (" + std::to_string(adcFifo_.size()) +
                                                      " samples): a frame would never fit");
    }
    double rate = pars->AdcRate;
    // Written as !(rate > 0.0) so that not-a-number is refused too.
    if (!(rate > 0.0) || rate > model_->maxAdcRateKHz) {
        char text[128];
        std::snprintf(text, sizeof text, "AdcRate %g kHz out of range (above 0, at most %g kHz)", rate, model_->maxAdcRateKHz);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    // The converter runs at whole hertz: 0.0123 kHz becomes 12 Hz and is reported back as 0.012
    // kHz.
    uint64_t hz = static_cast<uint64_t>(std::llround(rate * 1000.0));
    // Rates below half a hertz round to 0; they are raised to 1 Hz so that the stored rate is
    // never zero.
    if (hz == 0) hz = 1;
    std::memcpy(&adcPars_, pars, sizeof adcPars_);
    adcPars_.AdcRate = static_cast<double>(hz) / 1000.0;  // the rate the converter really runs at
    adcRateHz_ = hz;
    std::memcpy(pars, &adcPars_, sizeof adcPars_);
    return true;
}

bool Module::GetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

bool Module::SetDacPars(DAC_PARS* pars, Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    double rate = pars->DacRate;
    // This form also refuses not-a-number.
    if (!(rate > 0.0) || rate > DacBaseRate / 1000.0) {
        char text[128];
        std::snprintf(text, sizeof text, "DacRate %g kHz out of range (above 0, at most %g kHz)", rate, DacBaseRate / 1000.0);
        return Fail(err, ERROR_INVALID_PARAMETER, text);
    }
    // The rate is the base rate divided by a whole number, divider + 1. A request for 0.3 of the
    // base rate gives 3.33, rounded to 3, so the divider is 2 and the actual rate is a third of
    // the base.
    double divider = std::round(DacBaseRate / 1000.0 / rate) - 1.0;
    // Keeps the divider within 16 bits; slower requests end up at the base rate divided by 65536.
    divider = std::min(std::max(divider, 0.0), 65535.0);
    std::memcpy(&dacPars_, pars, sizeof dacPars_);
    dacPars_.DacRate = DacBaseRate / 1000.0 / (divider + 1.0);
    // Tells the caller the rate really set.
    std::memcpy(pars, &dacPars_, sizeof dacPars_);
    return true;
}

// There is no check for a running ADC: a second call starts afresh and drops what the FIFO held.
bool Module::StartAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (timeline::On()) TimelineTick();  // the losses so far, before the counts restart
    adcRunning_ = true;
    adcStart_ = Now();
    adcIndex_ = 0;
    adcHead_ = adcCount_ = 0;
    // Dividing first rounds the depth down to whole frames: 65536 samples with 3 channels give
    // 21845 * 3 = 65535.
    adcDepth_ = adcFifo_.size() / adcPars_.ChannelCount * adcPars_.ChannelCount;
    adcOverruns_ = 0;
    adcLoopback_ = false;
    for (uint16_t i = 0; i < adcPars_.ChannelCount; i++) {
        // The low five bits select one of the 32 inputs; one loopback input in the list is enough
        // to set the flag.
        adcLoopback_ = adcLoopback_ || spec_.inputs[adcPars_.ChannelList[i] & 0x1F].kind == InputSpec::Kind::Loopback;
    }
    if (timeline::On()) TimelineTick();  // the emptied FIFO, the counts from 0
    return true;
}

bool Module::StopAdc(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    adcRunning_ = false;  // samples already in the FIFO still go to pending reads
    return true;
}

bool Module::StartDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (!spec_.dac) return Fail(err, ERROR_NOT_SUPPORTED, "No DAC installed on this module");
    if (timeline::On()) TimelineTick();  // the underruns so far, before the count restarts
    dacRunning_ = true;
    dacClocking_ = false;
    dacSlots_ = 0;
    dacFrames_ = 0;
    dacUnderruns_ = 0;
    cyclicPos_ = 0;
    dacRateHz_ = DacRateHz();
    FlushWav(true);  // the header gets the new rate
    Advance();  // starts the clock at once when the FIFO is already filled
    if (timeline::On()) TimelineTick();  // the count from 0
    return true;
}

bool Module::StopDac(Error& err) {
    Lock lock(mu_);
    if (!CheckOpen(err)) return false;
    if (dacRunning_) {
        StopDacOutput();
    } else {
        // With the DAC not running there is no output to stop, but data queued for a later start
        // is discarded.
        dacHead_ = dacCount_ = 0;
        cyclicFill_ = 0;
    }
    if (timeline::On()) TimelineTick();  // the emptied FIFO
    return true;
}

}  // namespace m24sim

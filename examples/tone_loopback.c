/* tone_loopback: plays a tone on DAC channel 0 of the first M24 module while it records ADC
 * input 0, and prints what came back: the peak and RMS voltage and the frequency, measured
 * between the first and the last rising zero crossing. With DAC channel 0 wired to ADC input 0 (on the simulated
 * module: loopback.toml) the figures are those of the tone played.
 *
 *   tone_loopback [frequency [amplitude]]   hertz, 10..5000 (default 1000); volts, 0.1..5 (1.0)
 *
 * Both converters run at 50000 frames per second; the tone's table holds a whole number of
 * periods, so the DAC is fed the same block over and over. One thread does both: it keeps
 * the DAC 0.4 s ahead and takes each block of the recording as it arrives.
 * Exit status: 0 after the figures, 1 when the module fails, 2 for a bad command line. */
#include <m24/m24.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define RATE 50000.0          /* frames per second, both converters */
#define BLOCK 1000            /* frames per write and per read: 20 ms */
#define AHEAD 20              /* blocks queued on the DAC before the recording starts: 0.4 s */
#define SECONDS 1
#define RECORDED (SECONDS * 50000)
#define PI 3.14159265358979323846

static int16_t Tone[BLOCK * 2];    /* DAC frames: channel 0 the tone, channel 1 at 0 V */
static int16_t Recorded[RECORDED]; /* ADC input 0 */

static int f_Fail(m24_module* module, const char* what, int status) {
    fprintf(stderr, "tone_loopback: %s: %s\n", what, m24_status_text(status));
    if (module != NULL) m24_close(module); /* stops both streams */
    return 1;
}

/* Queues one block of the tone; an underrun is reported but the stream goes on. */
static int f_Play(m24_module* module) {
    size_t written = 0;
    int status = m24_dac_write(module, Tone, BLOCK, &written, 2000);
    return status == M24_ERR_UNDERRUN ? M24_OK : status;
}

int main(int argc, char** argv) {
    double frequency = argc > 1 ? atof(argv[1]) : 1000.0, amplitude = argc > 2 ? atof(argv[2]) : 1.0;
    if (argc > 3 || !(frequency >= 10.0 && frequency <= 5000.0) || !(amplitude >= 0.1 && amplitude <= 5.0)) {
        fprintf(stderr, "usage: tone_loopback [frequency [amplitude]]   (10..5000 Hz, 0.1..5 V)\n");
        return 2;
    }
    /* A whole number of periods in the block: the frequency is rounded to a multiple of 50 Hz. */
    long periods = lround(frequency * BLOCK / RATE);
    frequency = periods * RATE / BLOCK;

    m24_module* module = NULL;
    m24_module_info info;
    int status = m24_open(&module, M24_ANY_SLOT);
    if (status != M24_OK) return f_Fail(NULL, "open", status);
    if ((status = m24_get_info(module, &info)) != M24_OK) return f_Fail(module, "info", status);
    printf("Connected to %s S/N %s.\n", info.name, info.serial);

    for (int i = 0; i < BLOCK; i++) {
        int16_t codes[2];
        double volts = amplitude * sin(2.0 * PI * (double)periods * i / BLOCK);
        if ((status = m24_dac_volts_to_codes(module, volts, 0.0, codes)) != M24_OK)
            return f_Fail(module, "DAC codes", status);
        Tone[2 * i] = codes[0];
        Tone[2 * i + 1] = codes[1];
    }

    m24_adc_config config = {1, {0}, RATE, BLOCK};
    if ((status = m24_adc_configure(module, &config, NULL)) != M24_OK) return f_Fail(module, "ADC set-up", status);
    if ((status = m24_dac_start(module, RATE, NULL)) != M24_OK) return f_Fail(module, "DAC start", status);
    for (int k = 0; k < AHEAD; k++)
        if ((status = f_Play(module)) != M24_OK) return f_Fail(module, "DAC write", status);
    if ((status = m24_adc_start(module)) != M24_OK) return f_Fail(module, "ADC start", status);

    for (size_t done = 0; done < RECORDED;) {
        size_t got = 0;
        if ((status = f_Play(module)) != M24_OK) return f_Fail(module, "DAC write", status);
        status = m24_adc_read(module, Recorded + done, BLOCK, &got, NULL, 2000);
        done += got;
        if (status != M24_OK) return f_Fail(module, "ADC read", status);
    }
    m24_adc_ledger adc;
    m24_dac_ledger dac;
    /* The DAC first: the device library cancels both streams' transfers at either stop. */
    if ((status = m24_dac_stop(module, 0, 0, &dac)) != M24_OK) return f_Fail(module, "DAC stop", status);
    if ((status = m24_adc_stop(module, &adc)) != M24_OK) return f_Fail(module, "ADC stop", status);

    /* The recording in volts: peak, RMS and the rising zero crossings. */
    static double volts[RECORDED];
    if ((status = m24_adc_to_volts(module, Recorded, RECORDED, volts)) != M24_OK)
        return f_Fail(module, "ADC volts", status);
    double peak = 0.0, squares = 0.0, first = -1.0, last = -1.0;
    long crossings = 0;
    for (long i = 0; i < RECORDED; i++) {
        peak = fabs(volts[i]) > peak ? fabs(volts[i]) : peak;
        squares += volts[i] * volts[i];
        if (i > 0 && volts[i - 1] < 0.0 && volts[i] >= 0.0) {
            /* Where the line between the two samples meets 0 V, in frames. */
            last = (double)(i - 1) + volts[i - 1] / (volts[i - 1] - volts[i]);
            first = crossings++ == 0 ? last : first;
        }
    }
    double measured = crossings > 1 ? (double)(crossings - 1) * RATE / (last - first) : 0.0;
    printf("Played %.0f Hz at %.3f V on DAC channel 0, recorded ADC input 0 for %d s.\n", frequency, amplitude,
           SECONDS);
    printf("input 0: peak %.3f V, RMS %.3f V, %.1f Hz\n", peak, sqrt(squares / RECORDED), measured);
    printf("ADC: %lld samples delivered, %lld lost; DAC: %lld underruns\n", (long long)adc.delivered,
           (long long)adc.overruns, (long long)dac.underruns);
    m24_close(module);
    return 0;
}

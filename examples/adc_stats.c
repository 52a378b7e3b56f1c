/* adc_stats [frames]: records 1..10000000 frames (default 50000: 1 s) of ADC inputs 0 and 1 of the first
 * module at 50000 frames/s, prints each input's min, max and mean code. Exit status 0, 1 failure, 2 usage. */
#include <m24/m24.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    char* end = "";
    long frames = argc == 2 ? strtol(argv[1], &end, 10) : 50000, done = 0;
    long min[2] = {32767, 32767}, max[2] = {-32768, -32768};
    double sum[2] = {0, 0}, rate = 0;
    m24_adc_config cfg = {2, {0, 1}, 50000.0, 0}; /* inputs 0 and 1, frames/s, default block */
    m24_module_info info;
    m24_module* m = NULL;
    static int16_t block[2048 * 2]; /* 2048 frames of two samples */
    if (argc > 2 || *end != '\0' || frames < 1 || frames > 10000000) {
        fputs("usage: adc_stats [frames]   (1..10000000 frames per input, default 50000)\n", stderr);
        return 2;
    }
    int st = m24_open(&m, M24_ANY_SLOT);
    if (st == M24_OK && (st = m24_get_info(m, &info)) == M24_OK)
        printf("Connected to M%d (S/N %s, Fosc = %.0f MHz).\n", info.model, info.serial, info.clock_mhz);
    if (st == M24_OK && (st = m24_adc_configure(m, &cfg, &rate)) == M24_OK) st = m24_adc_start(m);
    for (size_t n = 0, i; st == M24_OK && done < frames; done += (long)n) {
        st = m24_adc_read(m, block, frames - done < 2048 ? (size_t)(frames - done) : 2048, &n, NULL, 5000);
        for (i = 0; i < 2 * n; i++) {
            min[i % 2] = block[i] < min[i % 2] ? block[i] : min[i % 2];
            max[i % 2] = block[i] > max[i % 2] ? block[i] : max[i % 2];
            sum[i % 2] += block[i];
        }
    }
    if (st == M24_OK) st = m24_adc_stop(m, NULL);
    if (m != NULL) m24_close(m); /* stops a stream that still runs */
    if (st != M24_OK) return fprintf(stderr, "adc_stats: %s\n", m24_status_text(st)), 1;
    printf("Recorded %ld frames of inputs 0 and 1 at %.0f frames/s.\n", frames, rate);
    for (int c = 0; c < 2; c++)
        printf("input %d: min %ld, max %ld, mean %.2f\n", c, min[c], max[c], sum[c] / (double)frames);
    puts("Done.");
    return 0;
}

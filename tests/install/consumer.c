/* A small application of libvaro, built against an installed copy: it asks
 * the card for its versions and uses the channel database. */
#include <stdio.h>

#include <varo/lib.h>

int main(void) {
    VERSION_NUM firmware = {0, 0}, driver = {0, 0};
    TR_STRUCTURE transponder = {0};
    u32 count;

    if (Varo_GetFirmwareVersion(&firmware) != 0 || Varo_GetDriverVersion(&driver) != 0) {
        fprintf(stderr, "consumer: the version queries failed\n");
        return 1;
    }
    transponder.DownlinkFrequency = 11725000;
    transponder.SymbolRate = 27500;
    transponder.SignalType = SIGNAL_HORIZONTAL;
    if (Varo_AddTransponder(&transponder) != 0) {
        fprintf(stderr, "consumer: Varo_AddTransponder failed\n");
        return 1;
    }
    count = Varo_GetNumOfTransponder();
    Varo_FreeTransponderStructure();
    printf("firmware %d.%02d driver %d.%02d transponder %u of %u\n", firmware.HighVersion, firmware.LowVersion,
           driver.HighVersion, driver.LowVersion, (unsigned)transponder.TransponderNumber, (unsigned)count);
    return 0;
}

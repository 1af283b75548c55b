/* varo-versions: prints the card's firmware and driver versions. */
#include <stdio.h>

#include <varo/lib.h>

int main(void) {
    VERSION_NUM firmware = {0, 0}, driver = {0, 0};
    if (Varo_GetFirmwareVersion(&firmware) != 0) {
        printf("Varo_GetFirmwareVersion Error\n");
        return 1;
    }
    if (Varo_GetDriverVersion(&driver) != 0) {
        printf("Varo_GetDriverVersion Error\n");
        return 1;
    }
    printf("Firmware Version : %d.%02d\n", firmware.HighVersion, firmware.LowVersion);
    printf("Driver Version   : %d.%02d\n", driver.HighVersion, driver.LowVersion);
    return 0;
}

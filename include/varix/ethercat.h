/* The EtherCAT master that runs on cards with the EtherCAT option, reached
 * through the command link: whether the option is there, attaching to a
 * master, and the descriptions the master gives of itself, its slaves, their
 * sync managers, PDOs and PDO entries, its domains and their FMMUs, a
 * domain's process data, and a request for a slave's application-layer
 * state.
 *
 * The card sends each description in exactly the layout below
 * (little-endian, every field at its natural alignment, padding included in
 * the size); the library copies it byte for byte into the caller's record. */
#ifndef VARIX_ETHERCAT_H
#define VARIX_ETHERCAT_H

#include "varix/types.h"

/* The card stores these enumerations as 32-bit words. In C++ they carry that
 * width as their fixed base, so that any word the card sends is a value of
 * the type. */
#ifdef __cplusplus
#define VARIX_EC_ENUM(name) enum name : uint32_t
#else
#define VARIX_EC_ENUM(name) enum name
#endif

/* Returned by a description command when the card's size word does not
 * match the record (the same number as the option-test opcode). */
#define EC_MXI_SIZE_MISMATCH 2500

/* The most process data that one ec_mxi_ioctl_domain_data can fetch: the
 * reply section less the status and size words. */
#define EC_MXI_DOMAIN_DATA_MAX 10232

/* One network device of a master. */
typedef struct ec_ioctl_device {
  uint8_t address[6];
  uint8_t attached;
  uint8_t link_state;
  uint64_t tx_count;
  uint64_t rx_count;
  uint64_t tx_bytes;
  uint64_t rx_bytes;
  uint64_t tx_errors;
  int32_t tx_frame_rates[3];
  int32_t rx_frame_rates[3];
  int32_t tx_byte_rates[3];
  int32_t rx_byte_rates[3];
} ec_ioctl_device;

VARIX_ASSERT_SIZE(ec_ioctl_device, 96);
VARIX_ASSERT_OFFSET(ec_ioctl_device, attached, 6);
VARIX_ASSERT_OFFSET(ec_ioctl_device, link_state, 7);
VARIX_ASSERT_OFFSET(ec_ioctl_device, tx_count, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_device, rx_count, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_device, tx_bytes, 24);
VARIX_ASSERT_OFFSET(ec_ioctl_device, rx_bytes, 32);
VARIX_ASSERT_OFFSET(ec_ioctl_device, tx_errors, 40);
VARIX_ASSERT_OFFSET(ec_ioctl_device, tx_frame_rates, 48);
VARIX_ASSERT_OFFSET(ec_ioctl_device, rx_frame_rates, 60);
VARIX_ASSERT_OFFSET(ec_ioctl_device, tx_byte_rates, 72);
VARIX_ASSERT_OFFSET(ec_ioctl_device, rx_byte_rates, 84);

/* The master. */
typedef struct ec_ioctl_master_t {
  uint32_t slave_count;
  uint32_t config_count;
  uint32_t domain_count;
  uint32_t eoe_handler_count;
  uint8_t phase;
  uint8_t active;
  uint8_t scan_busy;
  ec_ioctl_device devices[1];
  uint32_t num_devices;
  uint64_t tx_count;
  uint64_t rx_count;
  uint64_t tx_bytes;
  uint64_t rx_bytes;
  int32_t tx_frame_rates[3];
  int32_t rx_frame_rates[3];
  int32_t tx_byte_rates[3];
  int32_t rx_byte_rates[3];
  int32_t loss_rates[3];
  uint64_t app_time;
  uint16_t ref_clock;
} ec_ioctl_master_t;

VARIX_ASSERT_SIZE(ec_ioctl_master_t, 240);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, config_count, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, domain_count, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, eoe_handler_count, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, phase, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, active, 17);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, scan_busy, 18);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, devices, 24);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, num_devices, 120);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, tx_count, 128);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, rx_count, 136);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, tx_bytes, 144);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, rx_bytes, 152);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, tx_frame_rates, 160);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, rx_frame_rates, 172);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, tx_byte_rates, 184);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, rx_byte_rates, 196);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, loss_rates, 208);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, app_time, 224);
VARIX_ASSERT_OFFSET(ec_ioctl_master_t, ref_clock, 232);

/* What a slave's port is. */
typedef VARIX_EC_ENUM(ec_slave_port_desc_t){
    EC_PORT_NOT_IMPLEMENTED = 0,
    EC_PORT_NOT_CONFIGURED = 1,
    EC_PORT_EBUS = 2,
    EC_PORT_MII = 3,
} ec_slave_port_desc_t;

VARIX_ASSERT_SIZE(ec_slave_port_desc_t, 4);

/* The link state of a slave's port. */
typedef struct ec_slave_port_link_t {
  uint8_t link_up;
  uint8_t loop_closed;
  uint8_t signal_detected;
} ec_slave_port_link_t;

VARIX_ASSERT_SIZE(ec_slave_port_link_t, 3);

/* One of a slave's four ports. */
typedef struct ec_slave_port_t {
  ec_slave_port_desc_t desc;
  ec_slave_port_link_t link;
  uint32_t receive_time;
  uint16_t next_slave;
  uint32_t delay_to_next_dc;
} ec_slave_port_t;

VARIX_ASSERT_SIZE(ec_slave_port_t, 20);
VARIX_ASSERT_OFFSET(ec_slave_port_t, link, 4);
VARIX_ASSERT_OFFSET(ec_slave_port_t, receive_time, 8);
VARIX_ASSERT_OFFSET(ec_slave_port_t, next_slave, 12);
VARIX_ASSERT_OFFSET(ec_slave_port_t, delay_to_next_dc, 16);

/* The CoE details of a slave's SII; the member declared first is bit 0. */
typedef struct ec_sii_coe_details_t {
  uint8_t enable_sdo : 1;
  uint8_t enable_sdo_info : 1;
  uint8_t enable_pdo_assign : 1;
  uint8_t enable_pdo_configuration : 1;
  uint8_t enable_upload_at_startup : 1;
  uint8_t enable_sdo_complete_access : 1;
} ec_sii_coe_details_t;

VARIX_ASSERT_SIZE(ec_sii_coe_details_t, 1);

/* The general flags of a slave's SII; the member declared first is bit 0. */
typedef struct ec_sii_general_flags_t {
  uint8_t enable_safeop : 1;
  uint8_t enable_not_lrw : 1;
} ec_sii_general_flags_t;

VARIX_ASSERT_SIZE(ec_sii_general_flags_t, 1);

/* The width of a slave's distributed clock. */
typedef VARIX_EC_ENUM(ec_slave_dc_range_t){
    EC_DC_32 = 0,
    EC_DC_64 = 1,
} ec_slave_dc_range_t;

VARIX_ASSERT_SIZE(ec_slave_dc_range_t, 4);

/* A slave. The four texts are as the card sends them: NUL-terminated only
 * if the card made them so. */
typedef struct ec_ioctl_slave_t {
  uint16_t position;
  uint32_t device_index;
  uint32_t vendor_id;
  uint32_t product_code;
  uint32_t revision_number;
  uint32_t serial_number;
  uint16_t alias;
  uint16_t boot_rx_mailbox_offset;
  uint16_t boot_rx_mailbox_size;
  uint16_t boot_tx_mailbox_offset;
  uint16_t boot_tx_mailbox_size;
  uint16_t std_rx_mailbox_offset;
  uint16_t std_rx_mailbox_size;
  uint16_t std_tx_mailbox_offset;
  uint16_t std_tx_mailbox_size;
  uint16_t mailbox_protocols;
  uint8_t has_general_category;
  ec_sii_coe_details_t coe_details;
  ec_sii_general_flags_t general_flags;
  int16_t current_on_ebus;
  ec_slave_port_t ports[4];
  uint8_t fmmu_bit;
  uint8_t dc_supported;
  ec_slave_dc_range_t dc_range;
  uint8_t has_dc_system_time;
  uint32_t transmission_delay;
  uint8_t al_state;
  uint8_t error_flag;
  uint8_t sync_count;
  uint16_t sdo_count;
  uint32_t sii_nwords;
  char group[64];
  char image[64];
  char order[64];
  char name[64];
} ec_ioctl_slave_t;

VARIX_ASSERT_SIZE(ec_ioctl_slave_t, 416);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, device_index, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, vendor_id, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, product_code, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, revision_number, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, serial_number, 20);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, alias, 24);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, boot_rx_mailbox_offset, 26);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, boot_rx_mailbox_size, 28);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, boot_tx_mailbox_offset, 30);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, boot_tx_mailbox_size, 32);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, std_rx_mailbox_offset, 34);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, std_rx_mailbox_size, 36);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, std_tx_mailbox_offset, 38);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, std_tx_mailbox_size, 40);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, mailbox_protocols, 42);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, has_general_category, 44);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, coe_details, 45);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, general_flags, 46);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, current_on_ebus, 48);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, ports, 52);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, fmmu_bit, 132);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, dc_supported, 133);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, dc_range, 136);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, has_dc_system_time, 140);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, transmission_delay, 144);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, al_state, 148);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, error_flag, 149);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, sync_count, 150);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, sdo_count, 152);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, sii_nwords, 156);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, group, 160);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, image, 224);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, order, 288);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_t, name, 352);

/* A slave's sync manager. */
typedef struct ec_ioctl_slave_sync_t {
  uint16_t slave_position;
  uint32_t sync_index;
  uint16_t physical_start_address;
  uint16_t default_size;
  uint8_t control_register;
  uint8_t enable;
  uint8_t pdo_count;
} ec_ioctl_slave_sync_t;

VARIX_ASSERT_SIZE(ec_ioctl_slave_sync_t, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, sync_index, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, physical_start_address, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, default_size, 10);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, control_register, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, enable, 13);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_t, pdo_count, 14);

/* A PDO of a sync manager. */
typedef struct ec_ioctl_slave_sync_pdo_t {
  uint16_t slave_position;
  uint32_t sync_index;
  uint32_t pdo_pos;
  uint16_t index;
  uint8_t entry_count;
  int8_t name[64];
} ec_ioctl_slave_sync_pdo_t;

VARIX_ASSERT_SIZE(ec_ioctl_slave_sync_pdo_t, 80);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_t, sync_index, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_t, pdo_pos, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_t, index, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_t, entry_count, 14);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_t, name, 15);

/* An entry of a PDO. */
typedef struct ec_ioctl_slave_sync_pdo_entry_t {
  uint16_t slave_position;
  uint32_t sync_index;
  uint32_t pdo_pos;
  uint32_t entry_pos;
  uint16_t index;
  uint8_t subindex;
  uint8_t bit_length;
  int8_t name[64];
} ec_ioctl_slave_sync_pdo_entry_t;

VARIX_ASSERT_SIZE(ec_ioctl_slave_sync_pdo_entry_t, 84);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, sync_index, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, pdo_pos, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, entry_pos, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, index, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, subindex, 18);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, bit_length, 19);
VARIX_ASSERT_OFFSET(ec_ioctl_slave_sync_pdo_entry_t, name, 20);

/* A domain. */
typedef struct ec_ioctl_domain_t {
  uint32_t index;
  uint32_t data_size;
  uint32_t logical_base_address;
  uint16_t working_counter[1];
  uint16_t expected_working_counter;
  uint32_t fmmu_count;
} ec_ioctl_domain_t;

VARIX_ASSERT_SIZE(ec_ioctl_domain_t, 20);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_t, data_size, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_t, logical_base_address, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_t, working_counter, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_t, expected_working_counter, 14);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_t, fmmu_count, 16);

/* The direction of an FMMU's data. */
typedef VARIX_EC_ENUM(ec_direction_t){
    EC_DIR_INVALID = 0,
    EC_DIR_OUTPUT = 1,
    EC_DIR_INPUT = 2,
    EC_DIR_COUNT = 3,
} ec_direction_t;

VARIX_ASSERT_SIZE(ec_direction_t, 4);

/* An FMMU of a domain. */
typedef struct ec_ioctl_domain_fmmu_t {
  uint32_t domain_index;
  uint32_t fmmu_index;
  uint16_t slave_config_alias;
  uint16_t slave_config_position;
  uint8_t sync_index;
  ec_direction_t dir;
  uint32_t logical_address;
  uint32_t data_size;
} ec_ioctl_domain_fmmu_t;

VARIX_ASSERT_SIZE(ec_ioctl_domain_fmmu_t, 28);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, fmmu_index, 4);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, slave_config_alias, 8);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, slave_config_position, 10);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, sync_index, 12);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, dir, 16);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, logical_address, 20);
VARIX_ASSERT_OFFSET(ec_ioctl_domain_fmmu_t, data_size, 24);

VARIX_BEGIN_DECLS

/* Every function acts on the selected card and waits for the card's answer.
 * One that cannot use the card's mailbox (no card started, no mailbox, or
 * the card's mutex not obtained within 5000 ms), or that is given a null
 * record, sends nothing and returns -4. As with every command, the answer
 * is read also when the card gave none in time: it is then what the reply
 * section held. */

/* Whether the card has the option, and attaching to a master: the card's
 * word. */
VARIX_API int ec_chk_option(void);
VARIX_API int ec_mxi_attach_master(int master_index);

/* Descriptions: 0 with the card's record copied into `data`; or the card's
 * own non-zero status, or EC_MXI_SIZE_MISMATCH when the card's record is
 * not of the size asked for, and `data` is left as it was. */
VARIX_API int ec_mxi_ioctl_master(int master, ec_ioctl_master_t* data);
VARIX_API int ec_mxi_ioctl_slave(int master, uint16_t position, ec_ioctl_slave_t* data);
VARIX_API int ec_mxi_ioctl_slave_sync(int master, uint16_t slave_position, uint32_t sync_index,
                                      ec_ioctl_slave_sync_t* data);
VARIX_API int ec_mxi_ioctl_slave_sync_pdo(int master, uint16_t slave_position,
                                          uint32_t sync_index, uint32_t pdo_pos,
                                          ec_ioctl_slave_sync_pdo_t* data);
VARIX_API int ec_mxi_ioctl_slave_sync_pdo_entry(int master, uint16_t slave_position,
                                                uint32_t sync_index, uint32_t pdo_pos,
                                                uint32_t entry_pos,
                                                ec_ioctl_slave_sync_pdo_entry_t* data);
VARIX_API int ec_mxi_ioctl_domain(int master, uint32_t index, ec_ioctl_domain_t* data);
VARIX_API int ec_mxi_ioctl_domain_fmmu(int master, uint32_t index, uint32_t fmmu_index,
                                       ec_ioctl_domain_fmmu_t* data);

/* `data_size` bytes of a domain's process data into `target`, as the
 * descriptions. A `data_size` above EC_MXI_DOMAIN_DATA_MAX is not sent:
 * EC_MXI_SIZE_MISMATCH, and `target` is left as it was. */
VARIX_API int ec_mxi_ioctl_domain_data(int master, uint32_t index, uint32_t data_size,
                                       uint8_t* target);

/* Asks for a slave's application-layer state; the card answers nothing.
 * 0 once the request went out, whether the card took it in time or not. */
VARIX_API int ec_mxi_ioctl_salve_state(int master, uint16_t slave_position, uint8_t al_state);

VARIX_END_DECLS

#endif

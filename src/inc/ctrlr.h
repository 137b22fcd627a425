// Bit-field words of the card's per-axis block, shared with the card's
// operating system. Each is 32 bits wide and its first declared member is
// bit 0. The host never reads them; they are here so that both sides agree
// on one declaration. The axis status word AXST is public (varix/axis.h).
#pragma once

#include <cstdint>

// Controller switches while moving and while standing (GDC ControlerFlags).
union CONTROLERFLAGS {
  int32_t w;
  struct {
    uint32_t MoveControl : 1;
    uint32_t MoveZero : 1;
    uint32_t MoveIDeadBand : 1;
    uint32_t MoveIFix : 1;
    uint32_t ph1 : 4;
    uint32_t StopControl : 1;
    uint32_t StopZero : 1;
    uint32_t StopIDeadBand : 1;
    uint32_t StopIFix : 1;
  } b;
};

// What the profile generator runs (GDC pir).
union PROFILEINFOREG {
  int32_t w;
  struct {
    uint32_t Linear : 1;
    uint32_t Circular : 1;
    uint32_t Spline : 1;
    uint32_t Jog : 1;
    uint32_t Absolut : 1;
    uint32_t ClockWise : 1;
    uint32_t Spooled : 1;
    uint32_t ZpAngabe : 1;
    uint32_t AbsRel : 1;
    uint32_t CutVelIpol : 1;
    uint32_t dummy : 6;
    uint32_t RadiusXAxis : 4;
    uint32_t RadiusYAxis : 4;
  } b;
};

// Kind of motor behind the axis (GDC SubMotorType).
union SUBMOTORTYPE {
  struct {
    uint32_t NanoMotion : 1;
    uint32_t EncoderEmulation : 1;
    uint32_t WuxBus : 1;
    uint32_t dummy3 : 1;
    uint32_t PavoRotativeAxis : 1;
    uint32_t PavoLinearAxis : 1;
    uint32_t AnalogSign : 1;
    uint32_t Tavik7TorqueForward : 1;
  } b;
  uint32_t w;
};

// Spooler work to be done (inside GDC deltaSpooler).
union DOSPOOLER {
  struct {
    uint32_t doLSM : 1;
    uint32_t doCNTR : 1;
    uint32_t doMovesInSpooler : 1;
    uint32_t doTPrel : 1;
    uint32_t doTPabs : 1;
    uint32_t doVDNLSPL : 1;
    uint32_t doLastTargetVel : 1;
    uint32_t doCheckspptrin : 1;
  } b;
  uint32_t w;
};

static_assert(sizeof(CONTROLERFLAGS) == 4);
static_assert(sizeof(PROFILEINFOREG) == 4);
static_assert(sizeof(SUBMOTORTYPE) == 4);
static_assert(sizeof(DOSPOOLER) == 4);

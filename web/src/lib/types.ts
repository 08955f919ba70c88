// JSON shapes of the service's answers (only the members the page reads).

export interface Group {
  id: number;
  name: string;
  can_read: boolean;
  can_write: boolean;
  can_configure: boolean;
}

export interface User {
  id: number;
  name: string;
  password?: string;
  group_id: number | null; // null: no group, and so no rights
  enabled: boolean;
  hidden: boolean;
}

export interface Presence {
  active: boolean;
  founded_at: string;
  missing_at: string;
  updated_at: string;
  enabled: boolean;
  missing: boolean;
}

export interface Port {
  id: number;
  description: string;
  tag?: string;
  active: boolean;
  signals: string;
  alarm: boolean;
  fault: boolean;
  off: boolean;
  rc_active: boolean;
  cable_short_circuit: boolean;
  cable_break: boolean;
}

export interface ArgInfo {
  type: string;
  kind: number;
}

export interface CommandInfo {
  name: string;
  arguments_in?: ArgInfo[];
  arguments_out?: ArgInfo[];
}

export interface Device extends Presence {
  ports: Record<string, Port>;
  description: string;
  tag?: string;
  type: string;
  commands?: Record<string, CommandInfo>;
  status_updated_at: string;
  block_opening: boolean;
  /** Page only: a device the page knows that the service has not found again yet. */
  unpolled?: boolean;
}

export interface RS485 {
  Enabled: boolean;
  DelayRtsBeforeSend: number;
  DelayRtsAfterSend: number;
  RtsHighDuringSend: boolean;
  RtsHighAfterSend: boolean;
  RxDuringTx: boolean;
}

export interface CirclePort {
  addr: string;
  timeout: number;
  type: number;
  BaudRate?: number;
  DataBits?: number;
  StopBits?: number;
  Parity?: string;
  RS485?: RS485;
}

export type CircleType = 'com-port' | 'tcp-client' | 'tcp-server' | 'udp';

export interface CircleConfig {
  enabled?: boolean;
  id: string;
  type: CircleType;
  description: string;
  tag?: string;
  ports: [CirclePort | null, CirclePort | null];
  max_devices_count: number;

  update_period: number;
  status_update_period: number;
  restore_broken_period: number;
}

export interface Circle extends Omit<CircleConfig, 'enabled'>, Presence {
  devices: Record<string, Device>;
  status: string;
  broken: boolean;
}

export interface Scheme {
  circles: Record<string, Circle> | null;
}

export interface VEvent {
  id: number;
  time: string;
  type: string;
  message: string;
  device_type: string;
  device_description: string;
  device_tag: string;
  circle_id: string;
  device_id: number;
  port_id: number;
}

export interface EventsAnswer {
  begin?: string;
  end?: string;
  events: VEvent[];
}

export interface LogEntry {
  time: string;
  level: string;
  message: string;
  raw: string;
}

export interface UsersLogEntry {
  timestamp: string;
  circle_id: string;
  device_id: number;
  port_id: number;
  action: string;
  details: string | null;
  user: string;
}

export interface CommandAnswer {
  request: { circle_id: string; device_id: number; command_name: string; in_args: number[] };
  out_arg: unknown;
}

export interface SystemInfo {
  temperatures: Record<string, number>;
  memory: { total: number; used: number; free: number };
  swap: { total: number; used: number; free: number };
  partitions: { filesystem: string; used: number; available: number; capacity_percent: number; mount_point: string }[] | null;
}

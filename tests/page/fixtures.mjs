// Realistic replies for the stub bridge: used by the screenshots and the
// render benchmark, where the real core cannot provide GPUs or many models.

import { sampleSettings, LINUX } from './harness.mjs';

export const GPU_RAW = `===GPU===
NVIDIA RTX 6000 Ada Generation, 48 GiB
+-----------------------------------------------------------------------------------------+
| NVIDIA-SMI 570.86.15              Driver Version: 570.86.15      CUDA Version: 12.8     |
|-----------------------------------------+------------------------+----------------------+
| GPU  Name                 Persistence-M | Bus-Id          Disp.A | Volatile Uncorr. ECC |
| Fan  Temp   Perf          Pwr:Usage/Cap |           Memory-Usage | GPU-Util  Compute M. |
|=========================================+========================+======================|
|   0  NVIDIA RTX 6000 Ada Gene...    Off |   00000000:01:00.0 Off |                  Off |
| 30%   47C    P2             92W /  300W |   33562MiB /  49140MiB |     12%      Default |
+-----------------------------------------+------------------------+----------------------+`;

export function folders(n) {
  return Array.from({ length: n }, (_, i) => ({
    name: `model-${String(i).padStart(4, '0')}-Instruct`,
    container: i % 3 === 2 ? null : `vllm-model-${i}`,
    running: i % 3 === 0,
    endpoint: i % 3 === 0 ? `http://127.0.0.1:${8000 + i}/v1` : null,
  }));
}

export function containers(n) {
  return Array.from({ length: n }, (_, i) => ({
    name: `vllm-model-${i}`,
    running: i % 2 === 0,
    image: 'vllm/vllm-openai:cu130-nightly',
    status: i % 2 === 0 ? `Up ${i + 2} minutes` : 'Exited (0) 3 hours ago',
    hostPorts: i % 2 === 0 ? [8000 + i] : [],
    servedModelName: i % 4 === 3 ? null : `model-${i}`,
  }));
}

export const DISCOVERY = {
  folders: [
    { name: 'Qwen3-30B-A3B-Instruct', container: 'vllm-qwen3-30b-a3b-instruct', running: true, endpoint: 'http://127.0.0.1:8000/v1' },
    { name: 'Llama-3.1-8B-Instruct', container: 'vllm-llama-3-1-8b-instruct', running: false, endpoint: null },
    { name: 'gemma-3-27b-it', container: null, running: false, endpoint: null },
    { name: 'Mistral-Small-3.2-24B-Instruct-2506', container: null, running: false, endpoint: null },
  ],
  running: [{ name: 'Qwen3-30B-A3B-Instruct', source: 'container vllm-qwen3-30b-a3b-instruct', endpoint: 'http://127.0.0.1:8000/v1' }],
  images: ['vllm/vllm-openai:cu130-nightly', 'vllm/vllm-openai:v0.10.1'],
  errors: [],
};

export const CONTAINERS = [
  { name: 'vllm-qwen3-30b-a3b-instruct', running: true, image: 'vllm/vllm-openai:cu130-nightly', status: 'Up 2 hours', hostPorts: [8000], servedModelName: 'Qwen3-30B-A3B-Instruct' },
  { name: 'vllm-llama-3-1-8b-instruct', running: false, image: 'vllm/vllm-openai:cu130-nightly', status: 'Exited (0) 3 hours ago', hostPorts: [], servedModelName: 'Llama-3.1-8B-Instruct' },
  { name: 'open-webui', running: true, image: 'ghcr.io/open-webui/open-webui:main', status: 'Up 5 days', hostPorts: [3000], servedModelName: null },
];

export const LOG = Array.from({ length: 200 }, (_, i) =>
  `INFO 12-17 01:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')} [engine.py:${300 + i}] Avg prompt throughput: ${(i * 1.7).toFixed(1)} tokens/s, Avg generation throughput: ${(i * 3.1).toFixed(1)} tokens/s, Running: 1 reqs`).join('\n');

/// A full table for the stub bridge: every command answers like a healthy server.
export function richTable(overrides = {}) {
  return {
    platform_info: LINUX,
    get_settings: sampleSettings(),
    test_connection: { ok: true, message: 'Connected' },
    check_docker: { ok: true, message: 'Docker 27.3.1' },
    check_model: { ok: true, message: 'Serving Qwen3-30B-A3B-Instruct on port 8000' },
    check_gpu: { name: 'NVIDIA RTX 6000 Ada Generation', memory: '33562 MiB / 49140 MiB', raw: GPU_RAW },
    discover_models: DISCOVERY,
    list_containers: CONTAINERS,
    container_logs: LOG,
    start_model: 'Started vllm-gemma-3-27b-it on port 8001: http://127.0.0.1:8001/v1.',
    remove_model: 'Removed gemma-3-27b-it.',
    container_action: 'Done.',
    stop_local_model: 'Stopped the local MLX server.',
    ...overrides,
  };
}
